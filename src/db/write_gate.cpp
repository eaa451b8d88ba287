#include "db/write_gate.hpp"

#include <atomic>
#include <mutex>
#include <set>

#include "base/carried.hpp"

namespace tarvo::db {
namespace {

// What a thread's work stands under: the watch it marks and the closure it passes. Never changed
// once made: a worker of a bounded run shares its caller's.
struct Context {
  std::shared_ptr<std::atomic<bool>> refused;
  std::uint64_t pass = 0;
};

thread_local std::shared_ptr<const Context> current;

std::shared_ptr<const void> swap_in(std::shared_ptr<const Context> next) {
  std::shared_ptr<const void> previous = std::move(current);
  current = std::move(next);
  return previous;
}

void put_back(std::shared_ptr<const void>& previous) {
  current = std::static_pointer_cast<const Context>(std::move(previous));
}

[[maybe_unused]] const bool carried_slot =
    carried::add({.take = []() -> carried::State { return current; },
                  .put = [](carried::State state) -> carried::State {
                    return swap_in(std::static_pointer_cast<const Context>(std::move(state)));
                  }});

struct Gate {
  std::mutex mutex;  // holds
  std::multiset<std::uint64_t> holds;
  std::atomic<std::size_t> closed{0};  // holds.size(), read without the lock
  std::atomic<std::uint64_t> made{0};
  // Commits of written work hold it shared; a new closure takes it once, alone.
  std::shared_mutex commits;
};

Gate& gate() {
  static Gate g;
  return g;
}

}  // namespace

WriteHold::WriteHold() {
  Gate& g = gate();
  id_ = ++g.made;
  {
    std::lock_guard lock(g.mutex);
    g.holds.insert(id_);
    g.closed = g.holds.size();
  }
  // The commits that passed before the closure end before the step takes its snapshot.
  std::unique_lock wait_out(g.commits);
}

WriteHold::~WriteHold() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  g.holds.erase(g.holds.find(id_));
  g.closed = g.holds.size();
}

WritePass::WritePass(const WriteHold& hold) {
  auto next = std::make_shared<Context>(current ? *current : Context{});
  next->pass = hold.id();
  previous_ = swap_in(std::move(next));
}

WritePass::~WritePass() {
  put_back(previous_);
}

bool writes_refused() {
  Gate& g = gate();
  if (g.closed.load(std::memory_order_acquire) == 0) return false;
  const std::uint64_t pass = current ? current->pass : 0;
  std::lock_guard lock(g.mutex);
  if (g.holds.empty()) return false;
  return !(pass != 0 && g.holds.size() == 1 && *g.holds.begin() == pass);
}

void check_write() {
  if (!writes_refused()) return;
  if (current && current->refused) current->refused->store(true);
  throw WritesRefused();
}

RefusalWatch::RefusalWatch() {
  auto next = std::make_shared<Context>(current ? *current : Context{});
  next->refused = std::make_shared<std::atomic<bool>>(false);
  previous_ = swap_in(std::move(next));
}

RefusalWatch::~RefusalWatch() {
  put_back(previous_);
}

bool RefusalWatch::refused() {
  return current && current->refused && current->refused->load();
}

CommitEntry::CommitEntry() : lock_(gate().commits) {
  check_write();
}

}  // namespace tarvo::db
