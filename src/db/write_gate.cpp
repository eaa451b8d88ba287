#include "db/write_gate.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "base/carried.hpp"

namespace tarvo::db {
namespace {

// One request's handling, shared by the workers it hands work to.
struct Watch {
  std::atomic<bool> refused{false};
  std::atomic<int> refused_by{static_cast<int>(Step::migration)};
  // Counted among the gate's writers: began writing while the gate was open, not ended yet.
  // Changed under the gate's mutex only.
  std::atomic<bool> writing{false};
  bool ended = false;
};

// What a thread's work stands under: the watch it marks and the closure it passes. Never changed
// once made: a worker of a bounded run shares its caller's.
struct Context {
  std::shared_ptr<Watch> watch;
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
  std::mutex mutex;  // holds, writers and the watches' writing marks
  std::map<std::uint64_t, Step> holds;
  std::atomic<std::size_t> closed{0};  // holds.size(), read without the lock
  std::atomic<std::uint64_t> made{0};
  // Requests that began writing while the gate was open and have not ended.
  std::size_t writers = 0;
  std::condition_variable writers_ended;
  // Commits of written work hold it shared; a new closure takes it once, alone.
  std::shared_mutex commits;
};

Gate& gate() {
  static Gate g;
  return g;
}

Watch* watch_of(const Context* context) {
  return context ? context->watch.get() : nullptr;
}

// Under g.mutex: the step whose closure refuses the context's writes, nothing when they pass.
std::optional<Step> refusing_step(Gate& g, const Context* context) {
  if (g.holds.empty()) return std::nullopt;
  // A request that was writing when the gate shut finishes before the snapshot.
  if (Watch* watch = watch_of(context); watch && watch->writing) return std::nullopt;
  const std::uint64_t pass = context ? context->pass : 0;
  if (pass != 0 && g.holds.size() == 1 && g.holds.begin()->first == pass) return std::nullopt;
  return g.holds.begin()->second;
}

}  // namespace

const char* refusal_message(Step step) {
  return step == Step::restore ? WRITES_REFUSED_RESTORE_MESSAGE : WRITES_REFUSED_MESSAGE;
}

WriteHold::WriteHold(Step step, double wait) {
  Gate& g = gate();
  id_ = ++g.made;
  std::unique_lock lock(g.mutex);
  g.holds.emplace(id_, step);
  g.closed = g.holds.size();
  // The request this thread works for (a step started inside one) waits for nothing but itself.
  const Watch* own = watch_of(current.get());
  const std::size_t own_writers = own && own->writing ? 1 : 0;
  const bool ended = g.writers_ended.wait_for(lock, std::chrono::duration<double>(wait),
                                              [&] { return g.writers <= own_writers; });
  if (!ended) {
    const std::size_t busy = g.writers - own_writers;
    g.holds.erase(id_);
    g.closed = g.holds.size();
    throw WritersBusy(std::to_string(busy) + " request(s) that began writing did not end within " +
                      std::to_string(static_cast<int>(wait)) + " s; nothing was changed");
  }
  lock.unlock();
  // The commits that passed before the closure end before the step takes its snapshot.
  std::unique_lock wait_out(g.commits);
}

WriteHold::~WriteHold() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  g.holds.erase(id_);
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
  std::lock_guard lock(g.mutex);
  return refusing_step(g, current.get()).has_value();
}

std::string writes_refused_message() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  const std::optional<Step> step = refusing_step(g, current.get());
  return refusal_message(step.value_or(Step::migration));
}

void check_write() {
  Gate& g = gate();
  Watch* watch = watch_of(current.get());
  // Open, and nothing to note: the common case takes no lock.
  if (g.closed.load(std::memory_order_acquire) == 0 && (watch == nullptr || watch->writing)) return;
  std::lock_guard lock(g.mutex);
  if (const std::optional<Step> step = refusing_step(g, current.get())) {
    if (watch) {
      watch->refused_by = static_cast<int>(*step);
      watch->refused = true;
    }
    throw WritesRefused(*step);
  }
  // The request's first write with the gate open: from now on a closure waits for its end.
  if (watch && !watch->writing && !watch->ended && g.holds.empty()) {
    watch->writing = true;
    ++g.writers;
  }
}

RefusalWatch::RefusalWatch() {
  auto next = std::make_shared<Context>(current ? *current : Context{});
  next->watch = std::make_shared<Watch>();
  previous_ = swap_in(std::move(next));
}

RefusalWatch::~RefusalWatch() {
  if (Watch* watch = watch_of(current.get())) {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    // Work carried on under it from now on is checked on its own.
    watch->ended = true;
    if (watch->writing) {
      watch->writing = false;
      --g.writers;
      g.writers_ended.notify_all();
    }
  }
  put_back(previous_);
}

bool RefusalWatch::refused() {
  const Watch* watch = watch_of(current.get());
  return watch && watch->refused.load();
}

std::string RefusalWatch::refusal_text() {
  const Watch* watch = watch_of(current.get());
  const Step step = watch ? static_cast<Step>(watch->refused_by.load()) : Step::migration;
  return refusal_message(step);
}

CommitEntry::CommitEntry() : lock_(gate().commits) {
  check_write();
}

}  // namespace tarvo::db
