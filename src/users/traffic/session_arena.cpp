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

}  // namespace

void* SessionArena::do_allocate(size_t size, size_t align) {
  void* at = next_;
  if (!std::align(align, size, at, left_)) {
    const size_t block = std::max(kBlockSize, size + align);
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block));
    at = blocks_.back().get();
    left_ = block;
    if (!std::align(align, size, at, left_)) throw std::bad_alloc();
  }
  next_ = static_cast<std::byte*>(at) + size;
  left_ -= size;
  return at;
}

SessionPtr make_record_in(const std::shared_ptr<SessionArena>& arena) {
  return std::allocate_shared<SessionRecord>(ArenaAllocator<SessionRecord>(arena), arena.get());
}

}  // namespace tarvo::traffic
