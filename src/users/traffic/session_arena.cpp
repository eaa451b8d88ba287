/*
 * Hands out memory by moving a pointer through fixed-size blocks that a process-wide pool
 * recycles. An arena takes another block when the current one lacks room and returns them all in
 * its destructor; larger asks get buffers of their own. The pool's mutex guards its list and
 * counters, while an arena has no lock.
 */
#include "users/traffic/session_arena.hpp"

#include <algorithm>
#include <memory>
#include <new>

namespace tarvo::traffic {

namespace {

// An allocator of room in an arena that it holds; giving room back does nothing.
template <class T>
struct ArenaAllocator {
  using value_type = T;

  explicit ArenaAllocator(std::shared_ptr<SessionArena> a) : arena(std::move(a)) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena(other.arena) {}

  T* allocate(size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T*, size_t) {}

  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const {
    return arena == other.arena;
  }

  std::shared_ptr<SessionArena> arena;
};

// Size and alignment must match those that take() passes to operator new.
void free_block(std::byte* block) {
  ::operator delete (block, ArenaBlocks::kBlockSize, std::align_val_t{alignof(std::max_align_t)});
}

}  // namespace

ArenaBlocks& ArenaBlocks::shared() {
  // Never destroyed: an arena kept by a static record may go after the statics.
  static ArenaBlocks* blocks = new ArenaBlocks;
  return *blocks;
}

std::byte* ArenaBlocks::take() {
  {
    std::lock_guard lock(mutex_);
    // Counted before a block is found; a failed allocation takes back out_ but leaves the peak
    // raised.
    peak_ = std::max(peak_, ++out_);
    if (!kept_.empty()) {
      std::byte* block = kept_.back();
      kept_.pop_back();
      return block;
    }
  }
  try {
    return static_cast<std::byte*>(
        ::operator new (kBlockSize, std::align_val_t{alignof(std::max_align_t)}));
  } catch (...) {
    std::lock_guard lock(mutex_);
    --out_;
    throw;
  }
}

void ArenaBlocks::give_back(std::byte* block) {
  {
    std::lock_guard lock(mutex_);
    --out_;
    if (kept_.size() < limit()) {
      kept_.push_back(block);
      return;
    }
  }
  free_block(block);
}

void ArenaBlocks::tick_ended() {
  // Filled under the lock and freed after it, so other threads do not wait for the frees.
  std::vector<std::byte*> spare;
  {
    std::lock_guard lock(mutex_);
    last_peak_ = peak_;
    // Blocks still out start the next peak: after a peak of 40 with 5 still out, last_peak_ is 40
    // and peak_ 5, so up to 40 stay kept.
    peak_ = out_;
    const size_t keep = limit();
    if (kept_.size() > keep) {
      spare.assign(kept_.begin() + static_cast<std::ptrdiff_t>(keep), kept_.end());
      kept_.resize(keep);
    }
  }
  for (std::byte* block : spare) free_block(block);
}

size_t ArenaBlocks::kept() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

size_t ArenaBlocks::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

SessionArena::~SessionArena() {
  ArenaBlocks& pool = ArenaBlocks::shared();
  for (std::byte* block : blocks_) pool.give_back(block);
}

void* SessionArena::do_allocate(size_t size, size_t align) {
  void* at = next_;
  // std::align skips the padding and takes it off left_, or changes neither when room is short. In
  // a 16-aligned block at offset 100, 24 bytes aligned to 16 start at 112 and next_ becomes 136.
  if (!std::align(align, size, at, left_)) {
    if (size + align > ArenaBlocks::kBlockSize) {
      // A single large ask (a map's bucket array) has a block of its own; the current block
      // stays current.
      oversized_.push_back(std::make_unique_for_overwrite<std::byte[]>(size + align));
      void* own = oversized_.back().get();
      size_t room = size + align;
      if (!std::align(align, size, own, room)) throw std::bad_alloc();
      return own;
    }
    // Growing the list first means push_back cannot throw and lose a block already taken.
    if (blocks_.size() == blocks_.capacity())
      blocks_.reserve(std::max<size_t>(8, 2 * blocks_.size()));
    blocks_.push_back(ArenaBlocks::shared().take());
    at = blocks_.back();
    left_ = ArenaBlocks::kBlockSize;
    if (!std::align(align, size, at, left_)) throw std::bad_alloc();
  }
  next_ = static_cast<std::byte*>(at) + size;
  left_ -= size;
  return at;
}

SessionPtr make_record_in(const std::shared_ptr<SessionArena>& arena) {
  // The record and its reference counts share one arena allocation, and the allocator stored with
  // them keeps the arena alive.
  return std::allocate_shared<SessionRecord>(ArenaAllocator<SessionRecord>(arena), arena.get());
}

}  // namespace tarvo::traffic
