#include "users/traffic/tick_tasks.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/deadline.hpp"
#include "base/kept_threads.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "protocols/wireguard/wg1/peer_batch.hpp"
#include "users/accounting_task.hpp"

namespace tarvo::traffic {
namespace {

using Clock = deadline::Clock;

std::string shown_name(const AsyncTask& task) {
  return task.name.empty() ? "unknown" : task.name;
}

// One task's worker, on a kept thread that nobody joins. Shared by that thread, its runner and
// the tick, so whoever gives up on it first leaves nothing dangling behind.
struct Worker {
  explicit Worker(Clock::time_point end) : deadline(std::make_shared<deadline::State>(end)) {}

  // The task's deadline; bringing it to now asks the task to stop.
  std::shared_ptr<deadline::State> deadline;

  void finish() {
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
  // True when the worker ended by `until`.
  bool wait_until(Clock::time_point until) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, until, [this] { return ended; });
  }
  bool done() {
    std::lock_guard lock(mutex);
    return ended;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

// What the tick and its runners share: the free slots, every worker started and the batch of
// wg1 peer removals of the tick's tasks. The database and the node client are the panel's own
// services, which outlive every tick and its threads.
struct Pool {
  Pool(db::Database& db, httpclient::Client& node_session, const TickTaskLimits& limits)
      : db(db), node_session(node_session), limits(limits) {}

  db::Database& db;
  httpclient::Client& node_session;
  const TickTaskLimits limits;

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0;                       // runners that hold a slot
  std::vector<std::shared_ptr<Worker>> workers;  // in start order
  // Saved and closed once the tick is done with its tasks; a worker that outlives that makes
  // its changes directly.
  std::shared_ptr<wireguard::Wg1PeerBatch> wg1_batch = std::make_shared<wireguard::Wg1PeerBatch>();

  void release_slot() {
    std::lock_guard lock(mutex);
    --running;
    changed.notify_all();
  }
};

// The worker's body: the task inside its deadline, through the accounting task runner (which
// logs a failure and gives back a unit of work however the task ends).
void work(const std::shared_ptr<Pool>& pool, const std::shared_ptr<Worker>& worker,
          const std::shared_ptr<AsyncTask>& task) {
  {
    deadline::Scope scope(worker->deadline);
    wireguard::Wg1PeerBatch::Scope batch(pool->wg1_batch);
    users::run_accounting_task(pool->db, task->name,
                               [&](db::UnitOfWork&) { task->func(pool->db, pool->node_session); });
  }
  worker->finish();
}

// One task: starts its worker and waits for it up to the task's deadline. A worker still
// running then is asked to stop and left to end by itself; the runner's slot frees either way.
void safe_runner(const std::shared_ptr<Pool>& pool, const std::shared_ptr<AsyncTask>& task) {
  bool timed_out = false;
  try {
    auto worker = std::make_shared<Worker>(Clock::now() + pool->limits.task);
    {
      std::lock_guard lock(pool->mutex);
      pool->workers.push_back(worker);
    }
    try {
      exec::run_on_kept_thread([pool, worker, task] { work(pool, worker, task); });
    } catch (...) {
      worker->finish();  // never started: nothing to wait for
      throw;
    }
    if (!worker->wait_until(worker->deadline->at())) {
      timed_out = true;
      worker->deadline->stop();
    }
  } catch (const std::exception& e) {
    try {
      log::write_exception(log::Level::error,
                           "safe_runner error in " + shown_name(*task) + ": " + e.what(), e);
    } catch (...) {
    }
  } catch (...) {
    try {
      log::error("safe_runner error in {}: unknown error", shown_name(*task));
    } catch (...) {
    }
  }
  if (timed_out) {
    try {
      log::warning("Task Timeout ({}s) hit for function: {}.",
                   pytext::number_text(pool->limits.task.count() / 1000.0), shown_name(*task));
    } catch (...) {
    }
  }
  pool->release_slot();
}

// Waits until every runner has ended, at most until `until`.
void wait_for_runners(Pool& pool, Clock::time_point until) {
  std::unique_lock lock(pool.mutex);
  pool.changed.wait_until(lock, until, [&] { return pool.running == 0; });
}

// The workers not ended by `until`.
std::vector<std::shared_ptr<Worker>> still_running(Pool& pool, Clock::time_point until) {
  const std::vector<std::shared_ptr<Worker>> workers = [&pool] {
    std::lock_guard lock(pool.mutex);
    return pool.workers;
  }();
  std::vector<std::shared_ptr<Worker>> lingering;
  for (const auto& worker : workers) {
    if (!worker->wait_until(until)) lingering.push_back(worker);
  }
  return lingering;
}

// Saves the tick's wg1 peer removals however the task phase ends.
struct BatchSave {
  Pool& pool;
  ~BatchSave() {
    try {
      pool.wg1_batch->close();
    } catch (const std::exception& e) {
      try {
        log::error("Saving the wg1 peers of the tick's tasks failed: {}", e.what());
      } catch (...) {
      }
    }
  }
};

}  // namespace

void run_tick_tasks(db::Database& db, httpclient::Client& node_session,
                    std::vector<AsyncTask> tasks, const TickTaskLimits& limits) {
  if (tasks.empty()) return;
  auto pool = std::make_shared<Pool>(db, node_session, limits);
  BatchSave save{*pool};
  const std::size_t slots = std::max<std::size_t>(limits.pool_size, 1);
  for (AsyncTask& task : tasks) {
    {
      std::unique_lock lock(pool->mutex);
      pool->changed.wait(lock, [&] { return pool->running < slots; });
      ++pool->running;
    }
    // Not joined: a runner shares the pool, so one still running after the waits below leaves
    // nothing dangling. When one cannot be started, those started before go on by themselves.
    try {
      exec::run_on_kept_thread(
          [pool, task = std::make_shared<AsyncTask>(std::move(task))] { safe_runner(pool, task); });
    } catch (...) {
      pool->release_slot();
      throw;
    }
  }

  const Clock::time_point pool_end = Clock::now() + limits.pool_wait;
  wait_for_runners(*pool, pool_end);
  std::vector<std::shared_ptr<Worker>> lingering = still_running(*pool, pool_end);
  if (lingering.empty()) return;
  log::warning("Update Loop: Force-killing {} lingering tasks safely...", lingering.size());
  for (const auto& worker : lingering) worker->deadline->stop();
  const Clock::time_point kill_end = Clock::now() + limits.kill_wait;
  for (const auto& worker : lingering) worker->wait_until(kill_end);
}

}  // namespace tarvo::traffic
