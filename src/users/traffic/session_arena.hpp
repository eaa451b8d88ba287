#pragma once
// Room for what one tick makes by the thousand and drops at once (the session records of one
// reader's reply, the merged per-user maps), taken in blocks that go together when the arena
// goes: freeing such things one by one (each a block of its own, the records on another
// thread's heap) cost as much as making them.
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <vector>

#include "users/traffic/session_record.hpp"

namespace tarvo::traffic {

// Room taken in order and never given back before the arena goes, by one thread at a time; the
// arena may go on another thread.
class SessionArena : public std::pmr::memory_resource {
 public:
  SessionArena() = default;
  SessionArena(const SessionArena&) = delete;
  SessionArena& operator=(const SessionArena&) = delete;

 private:
  // Below the size from which the allocator maps blocks of their own, so that the blocks come
  // from the heap, whose pages the next tick uses again, not from new mappings.
  static constexpr size_t kBlockSize = size_t{60} << 10;

  void* do_allocate(size_t size, size_t align) override;
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* next_ = nullptr;
  size_t left_ = 0;
};

// A new record, default-constructed, made in `arena`, which it holds.
SessionPtr make_record_in(const std::shared_ptr<SessionArena>& arena);

}  // namespace tarvo::traffic
