#include "base/exec.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "base/carried.hpp"
#include "base/deadline.hpp"
#include "base/guarded.hpp"
#include "base/kept_threads.hpp"
#include "base/log.hpp"

namespace tarvo::exec {
namespace {

using Clock = std::chrono::steady_clock;

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// ---- ThreadPool

ThreadPool::ThreadPool(std::size_t threads) {
  if (threads == 0) throw std::invalid_argument("a thread pool needs at least one thread");
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  shutdown(Shutdown::finish_queued);
}

void ThreadPool::post(std::function<void()> fn) {
  enqueue([fn = std::move(fn)] { run_guarded("background job", fn); });
}

void ThreadPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) throw std::runtime_error("cannot schedule new jobs after shutdown");
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

std::size_t ThreadPool::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void ThreadPool::shutdown(Shutdown mode) {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (mode == Shutdown::drop_queued) dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Destroying the dropped jobs outside the lock breaks their promises.
  dropped.clear();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and nothing left
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();  // packaged_task and post() catch everything themselves
  }
}

// ---- run_bounded

namespace {

enum class Phase { queued, running, done, abandoned };

struct BoundedRun {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::function<void()>> tasks;
  std::vector<TaskReport> reports;
  std::vector<Phase> phase;
  std::vector<Clock::time_point> started;
  std::size_t working = 0;  // workers started and not yet ended, less those given up on
  std::size_t next = 0;     // first task not yet taken
  std::size_t settled = 0;  // tasks done or abandoned
  // The caller's deadlines: the tasks do the caller's work and end with it.
  std::vector<std::shared_ptr<deadline::State>> deadlines;
  // The rest of what the caller's thread stands under (base/carried).
  std::vector<carried::State> carried;
};

// One worker: takes tasks until none is left, or until the waiter gave up on its task. A worker
// whose task the waiter gave up on leaves without a word; the others count themselves out once
// the caller's state they stood under is put back, so the caller returns only after that.
void bounded_worker(const std::shared_ptr<BoundedRun>& run) {
  {
    deadline::Scope scope(run->deadlines);
    carried::Scope carried(run->carried);
    std::unique_lock lock(run->mutex);
    while (run->next < run->tasks.size()) {
      std::size_t i = run->next++;
      run->phase[i] = Phase::running;
      run->started[i] = Clock::now();
      run->changed.notify_all();  // the waiter watches the budget from now on
      lock.unlock();
      std::exception_ptr error;
      try {
        run->tasks[i]();
      } catch (...) {
        error = std::current_exception();
      }
      std::string text = error ? exception_text(error) : std::string();
      lock.lock();
      if (run->phase[i] == Phase::abandoned) return;  // a replacement took this worker's place
      run->phase[i] = Phase::done;
      if (error) run->reports[i] = {Outcome::failed, std::move(text)};
      ++run->settled;
      run->changed.notify_all();
    }
  }
  std::lock_guard lock(run->mutex);
  --run->working;
  run->changed.notify_all();
}

// Starts one more worker on a kept thread. When none can be started and no worker is left to
// take the queued tasks, they fail with the reason.
void start_worker(const std::shared_ptr<BoundedRun>& run, std::unique_lock<std::mutex>& lock) {
  ++run->working;
  lock.unlock();
  std::exception_ptr error;
  try {
    run_on_kept_thread([run] { bounded_worker(run); });
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  if (!error) return;
  --run->working;
  if (run->working > 0) return;
  const std::string text = exception_text(error);
  for (; run->next < run->tasks.size(); ++run->next) {
    run->phase[run->next] = Phase::done;
    run->reports[run->next] = {Outcome::failed, text};
    ++run->settled;
  }
}

}  // namespace

std::vector<TaskReport> run_bounded(std::size_t limit, std::vector<std::function<void()>> tasks,
                                    std::optional<std::chrono::milliseconds> budget) {
  if (limit == 0) throw std::invalid_argument("a bounded run needs a limit of at least one");
  const std::size_t n = tasks.size();
  if (n == 0) return {};
  auto run = std::make_shared<BoundedRun>();
  run->tasks = std::move(tasks);
  run->reports.resize(n);
  run->phase.assign(n, Phase::queued);
  run->started.resize(n);
  run->deadlines = deadline::open_states();
  run->carried = carried::take_all();

  std::unique_lock lock(run->mutex);
  for (std::size_t i = 0; i < std::min(limit, n) && run->next < n; ++i) start_worker(run, lock);
  while (run->settled < n) {
    if (!budget) {
      run->changed.wait(lock);
      continue;
    }
    auto now = Clock::now();
    std::optional<Clock::time_point> earliest;
    for (std::size_t i = 0; i < n; ++i) {
      if (run->phase[i] != Phase::running) continue;
      auto deadline = run->started[i] + *budget;
      if (deadline <= now) {
        run->phase[i] = Phase::abandoned;
        run->reports[i] = {Outcome::timed_out, "no result within the time budget"};
        ++run->settled;
        --run->working;  // its worker leaves without a word when the task returns
        if (run->next < n) start_worker(run, lock);
      } else if (!earliest || deadline < *earliest) {
        earliest = deadline;
      }
    }
    if (run->settled == n) break;
    if (earliest) {
      run->changed.wait_until(lock, *earliest);
    } else {
      run->changed.wait(lock);
    }
  }
  // The other workers have nothing left to take and end at once.
  run->changed.wait(lock, [&] { return run->working == 0; });
  // What the finished tasks hold goes here, on the caller's thread, as their caller expects; a
  // task still running past its budget keeps its own until it returns.
  for (std::size_t i = 0; i < n; ++i) {
    if (run->phase[i] == Phase::done) run->tasks[i] = nullptr;
  }
  run->deadlines.clear();
  run->carried.clear();
  return std::move(run->reports);
}

// ---- Timer

struct Timer::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  bool started = false;
};

Timer::Timer(std::chrono::milliseconds delay, std::function<void()> fn)
    : state_(std::make_shared<State>()) {
  // The thread holds the state, not the Timer: the function may destroy its own timer.
  thread_ = std::thread([state = state_, deadline = Clock::now() + delay, fn = std::move(fn)] {
    {
      std::unique_lock lock(state->mutex);
      if (state->changed.wait_until(lock, deadline, [&] { return state->cancelled; })) return;
      state->started = true;
    }
    run_guarded("timer", fn);
  });
}

Timer::~Timer() {
  cancel();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool Timer::cancel() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->cancelled) return false;
    state_->cancelled = true;
  }
  state_->changed.notify_all();
  return true;
}

bool Timer::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

// ---- KeyLocks

KeyLocks::Guard KeyLocks::lock(std::string_view key) {
  std::map<std::string, Entry, std::less<>>::iterator entry;
  {
    std::lock_guard lock(mutex_);
    entry = entries_.try_emplace(std::string(key)).first;
    ++entry->second.users;
  }
  entry->second.mutex.lock();
  return Guard(this, entry);
}

void KeyLocks::release(std::map<std::string, Entry, std::less<>>::iterator entry) {
  entry->second.mutex.unlock();
  std::lock_guard lock(mutex_);
  if (--entry->second.users == 0) entries_.erase(entry);
}

std::size_t KeyLocks::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

KeyLocks::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}

KeyLocks::Guard& KeyLocks::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    owner_ = std::exchange(other.owner_, nullptr);
    entry_ = other.entry_;
  }
  return *this;
}

void KeyLocks::Guard::unlock() {
  if (owner_) std::exchange(owner_, nullptr)->release(entry_);
}

}  // namespace tarvo::exec
