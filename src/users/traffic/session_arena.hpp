#pragma once
// Room for what one tick makes by the thousand and drops at once (the session records of one
// reader's reply, the merged per-user maps), taken in blocks that go together when the arena
// goes: freeing such things one by one (each a block of its own, the records on another
// thread's heap) cost as much as making them.
//
// The blocks of the arenas that went are kept for the next tick (ArenaBlocks), as many as the
// last tick had out at once: a tick takes tens of megabytes of them at scale, and blocks freed
// and mapped again cost every page's first touch anew each tick.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <utility>
#include <vector>

#include "users/traffic/session_record.hpp"

namespace tarvo::traffic {

// The process's kept arena blocks, all of one size, shared by the threads that fill arenas.
class ArenaBlocks {
 public:
  static constexpr size_t kBlockSize = size_t{256} << 10;

  static ArenaBlocks& shared();

  // A block of kBlockSize bytes, a kept one when there is one; not zeroed.
  std::byte* take();
  // A block of an arena that went: kept while fewer are kept than the last tick had out at
  // once (or this tick so far), else freed.
  void give_back(std::byte* block);
  // The end of a tick, by the one place that runs them: what is kept beyond the most that this
  // tick had out at once is freed, so that a smaller or idle tick lets the rest go.
  void tick_ended();

  size_t kept() const;
  size_t out() const;

 private:
  size_t limit() const { return std::max(last_peak_, peak_); }

  mutable std::mutex mutex_;
  std::vector<std::byte*> kept_;
  size_t out_ = 0;        // blocks held by arenas now
  size_t peak_ = 0;       // the most out at once since the last tick ended
  size_t last_peak_ = 0;  // the same for the tick before
};

// Room taken in order and never given back before the arena goes, by one thread at a time; the
// arena may go on another thread.
class SessionArena : public std::pmr::memory_resource {
 public:
  SessionArena() = default;
  ~SessionArena() override;
  SessionArena(const SessionArena&) = delete;
  SessionArena& operator=(const SessionArena&) = delete;

 private:
  void* do_allocate(size_t size, size_t align) override;
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::vector<std::byte*> blocks_;                       // from ArenaBlocks
  std::vector<std::unique_ptr<std::byte[]>> oversized_;  // single asks above a block
  std::byte* next_ = nullptr;
  size_t left_ = 0;
};

// A new record, default-constructed, made in `arena`, which it holds.
SessionPtr make_record_in(const std::shared_ptr<SessionArena>& arena);

}  // namespace tarvo::traffic
