#pragma once
// The keyed job queue: slow work handed to a fixed set of worker threads, first in first out,
// with at most one job per key waiting or running at any moment. Beside it, the direct loop that
// runs one function at a fixed pause until told to stop.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvo::app {

// Worker threads of the panel's job queue.
inline constexpr std::size_t NUM_WORKERS = 5;

// The key of a queued job: the given key when not empty, else the job's name, else "job".
std::string job_key(std::string_view given, std::string_view name = {});

class JobQueue {
 public:
  using Job = std::function<void()>;
  // Runs one job inside its own context (for example a database unit of work); the default
  // calls the job as it is. Whatever the job throws must come out of the runner again.
  using Runner = std::function<void(const Job&)>;

  explicit JobQueue(Runner runner = {});
  // Same as stop().
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Starts the worker threads (at least 1; std::invalid_argument otherwise). Throws
  // std::logic_error when started before or stopped.
  void start(std::size_t workers = NUM_WORKERS);

  // Queues the job under its key and returns at once. When the key is already waiting or
  // running nothing happens and false comes back; also false after stop(). An empty key is
  // "job".
  bool submit(std::string key, Job job);

  // Workers finish the job they run, jobs still waiting are dropped, every thread is joined.
  // Idempotent; must not be called from a job.
  void stop();

  // Keys waiting for a worker, and keys whose job runs now.
  std::set<std::string> pending() const;
  std::set<std::string> inflight() const;
  // Items on the queue.
  std::size_t queued() const;

 private:
  struct Item {
    Job job;
    std::string key;
  };

  void work();
  void run(const Item& item);

  Runner runner_;

  // Guards the queue and the stop flag; wake_ signals a new item or the stop.
  mutable std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  bool started_ = false;

  // Guards the two key sets only; never held while a job runs or the queue is touched.
  mutable std::mutex state_mutex_;
  std::set<std::string, std::less<>> pending_;
  std::set<std::string, std::less<>> inflight_;

  std::vector<std::thread> workers_;
};

// A stop signal for a long-lived loop: wait() pauses until the time is up or stop is asked.
class StopFlag {
 public:
  void request();
  bool requested() const;
  // Waits up to `seconds` (real time); true when stop was asked before or during the wait.
  bool wait(double seconds);

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};

// The direct loop: calls tick, writes "<name> direct loop failed: <error>" at error level when
// it throws, pauses `period_seconds` after every pass, and returns once stop is asked.
void run_direct_loop(std::string_view name, const std::function<void()>& tick,
                     double period_seconds, StopFlag& stop);

}  // namespace tarvo::app
