#pragma once
// Concurrency building blocks: a fixed thread pool, a bounded executor ("a pool of N"),
// one-shot timers, per-key locks and a TTL cache.
//
// C++ cannot kill a thread. Wherever a time budget is given here, it bounds how long the
// *waiter* waits, not how long the task runs: a task that overruns keeps its thread until it
// returns by itself. Every task must therefore be deadline-aware (pass time-outs to curl, proc,
// sockets), so that it really ends soon after its budget.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/kept_threads.hpp"
#include "base/timeutil.hpp"

namespace tarvo::exec {

// A fixed pool of OS threads running submitted jobs in submission order.
class ThreadPool {
 public:
  enum class Shutdown {
    finish_queued,  // every job already submitted still runs
    drop_queued,    // jobs not yet started are dropped; their futures report broken_promise
  };

  // threads must be at least 1 (std::invalid_argument otherwise).
  explicit ThreadPool(std::size_t threads);
  // Same as shutdown(Shutdown::finish_queued).
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues fn; the future carries its result or its exception. Throws std::runtime_error
  // after shutdown.
  template <typename F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    enqueue([task] { (*task)(); });
    return future;
  }

  // Queues fn without a future; an exception it throws is written to the application log.
  // Throws std::runtime_error after shutdown.
  void post(std::function<void()> fn);

  // Stops taking jobs, runs or drops the queued ones and joins every thread. Jobs already
  // running always finish. Idempotent; must not be called from one of the pool's own jobs.
  void shutdown(Shutdown mode = Shutdown::finish_queued);

  std::size_t size() const { return threads_.size(); }
  // Jobs waiting for a thread.
  std::size_t queued() const;

 private:
  void enqueue(std::function<void()> job);
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // FIFO. A deque gives back the room of the jobs taken: a queue that stays busy for hours
  // holds only the jobs still waiting.
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// How one task of a bounded run ended.
enum class Outcome {
  ok,
  failed,     // it threw; error holds the exception text
  timed_out,  // it was still running when its budget ran out; nobody waits for it any more
};

struct TaskReport {
  Outcome outcome = Outcome::ok;
  std::string error;
};

// Runs every task with at most `limit` of them at once and waits until each has finished or
// overrun its budget; reports come back in task order. An exception in one task is reported
// and does not stop the others. limit must be at least 1 (std::invalid_argument otherwise).
//
// budget (optional) counts from the moment a task starts. When it runs out, the task is
// reported timed_out and its place goes to the next queued task, so at most `limit` tasks that
// are still within their budget run at once. The workers run on kept threads (base/kept_threads)
// and have put the caller's state back by the time this returns; the overrunning task keeps its
// thread, which nobody waits for, until it returns: it must be deadline-aware, and whatever it
// captures must outlive it (capture by value or shared_ptr when a budget is given;
// run_bounded_values does this for results). The tasks run under the caller's deadlines
// (base/deadline), as the caller's own calls would.
std::vector<TaskReport> run_bounded(std::size_t limit, std::vector<std::function<void()>> tasks,
                                    std::optional<std::chrono::milliseconds> budget = {});

template <typename T>
struct TaskResult : TaskReport {
  std::optional<T> value;  // set when outcome is ok
};

// run_bounded for tasks with a result.
template <typename T>
std::vector<TaskResult<T>> run_bounded_values(
    std::size_t limit, std::vector<std::function<T()>> tasks,
    std::optional<std::chrono::milliseconds> budget = {}) {
  // Shared with the tasks: a task that overruns its budget writes here after we returned.
  auto values = std::make_shared<std::vector<std::optional<T>>>(tasks.size());
  std::vector<std::function<void()>> wrapped;
  wrapped.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    wrapped.emplace_back([values, i, fn = std::move(tasks[i])] { (*values)[i] = fn(); });
  }
  auto reports = run_bounded(limit, std::move(wrapped), budget);
  std::vector<TaskResult<T>> results(reports.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    static_cast<TaskReport&>(results[i]) = std::move(reports[i]);
    if (results[i].outcome == Outcome::ok) results[i].value = std::move((*values)[i]);
  }
  return results;
}

// Runs `task` on a kept thread that nobody joins (base/kept_threads), counted in `running` from
// before the start until it returns, so the process can wait for such work before it leaves. A
// thread that cannot be started is not counted and its error is thrown. What `task` throws is
// logged as one line naming `job` (base/guarded), and the thread goes on.
template <class Task>
void run_detached(std::atomic<int>& running, Task&& task, std::string job = "background task") {
  ++running;
  try {
    // std::function copies what it holds: the task is shared, not copied.
    run_on_kept_thread([&running, job = std::move(job),
                        task = std::make_shared<std::decay_t<Task>>(std::forward<Task>(task))] {
      struct Done {
        std::atomic<int>& count;
        ~Done() { --count; }
      } done{running};
      run_guarded(job, [&] { (*task)(); });
    });
  } catch (...) {
    --running;
    throw;
  }
}

// Runs a function once, after a delay, on the timer's own thread. The delay is real time
// (steady clock). An exception from the function is written to the application log.
class Timer {
 public:
  Timer(std::chrono::milliseconds delay, std::function<void()> fn);
  // Cancels the timer; when the function is already running, waits for it to return (unless
  // the function itself destroys its timer).
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // True when the function will not run because of this call (it had not started yet);
  // false when it has already started or the timer was cancelled before.
  bool cancel();
  // True once the function has started.
  bool fired() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Mutual exclusion per string key: holders of different keys never wait for each other. An
// entry exists only while someone holds or waits for its key. The KeyLocks must outlive its
// guards.
class KeyLocks {
  struct Entry {
    std::mutex mutex;
    std::size_t users = 0;  // holders and waiters
  };

 public:
  // Holds the lock of one key until destroyed, moved from or unlock()ed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    void unlock();

   private:
    friend class KeyLocks;
    Guard(KeyLocks* owner, std::map<std::string, Entry, std::less<>>::iterator entry)
        : owner_(owner), entry_(entry) {}
    KeyLocks* owner_ = nullptr;
    std::map<std::string, Entry, std::less<>>::iterator entry_;
  };

  KeyLocks() = default;
  KeyLocks(const KeyLocks&) = delete;
  KeyLocks& operator=(const KeyLocks&) = delete;

  // Blocks until the key is free, then holds it.
  [[nodiscard]] Guard lock(std::string_view key);
  // Keys currently held or waited for.
  std::size_t size() const;

 private:
  void release(std::map<std::string, Entry, std::less<>>::iterator entry);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// A thread-safe map whose entries expire a time after they were put. An entry put at
// monotonic time t with time to live ttl is visible while timeutil::monotonic() < t + ttl.
template <typename K, typename V>
class TtlCache {
 public:
  explicit TtlCache(double default_ttl_seconds) : default_ttl_(default_ttl_seconds) {}

  void put(K key, V value) { put(std::move(key), std::move(value), default_ttl_); }
  void put(K key, V value, double ttl_seconds) {
    double now = timeutil::monotonic();
    std::lock_guard lock(mutex_);
    // Sweep expired entries whenever the map has doubled since the last sweep, so entries that
    // are never read again do not pile up.
    if (entries_.size() >= 2 * swept_size_) {
      sweep(now);
      swept_size_ = std::max<std::size_t>(entries_.size(), 16);
    }
    entries_.insert_or_assign(std::move(key), Entry{std::move(value), now + ttl_seconds});
  }

  // The live value of key, if any (an expired entry is removed).
  template <typename Q>
  std::optional<V> get(const Q& key) {
    double now = timeutil::monotonic();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (now >= it->second.expires) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.value;
  }

  // True when a live entry was removed.
  template <typename Q>
  bool erase(const Q& key) {
    double now = timeutil::monotonic();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    bool live = now < it->second.expires;
    entries_.erase(it);
    return live;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

  // Live entries (expired ones are removed on the way).
  std::size_t size() {
    double now = timeutil::monotonic();
    std::lock_guard lock(mutex_);
    sweep(now);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    double expires;
  };

  void sweep(double now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = now >= it->second.expires ? entries_.erase(it) : std::next(it);
    }
  }

  const double default_ttl_;
  std::mutex mutex_;
  std::map<K, Entry, std::less<>> entries_;
  std::size_t swept_size_ = 16;
};

}  // namespace tarvo::exec
