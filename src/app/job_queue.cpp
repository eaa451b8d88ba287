#include "app/job_queue.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "base/log.hpp"

namespace tarvo::app {

std::string job_key(std::string_view given, std::string_view name) {
  if (!given.empty()) return std::string(given);
  if (!name.empty()) return std::string(name);
  return "job";
}

JobQueue::JobQueue(Runner runner) : runner_(std::move(runner)) {}

JobQueue::~JobQueue() {
  stop();
}

void JobQueue::start(std::size_t workers) {
  if (workers == 0) throw std::invalid_argument("a job queue needs at least one worker");
  std::lock_guard lock(queue_mutex_);
  if (started_ || stopping_) throw std::logic_error("job queue already started or stopped");
  started_ = true;
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

bool JobQueue::submit(std::string key, Job job) {
  if (key.empty()) key = "job";
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_) return false;
  }
  {
    std::lock_guard lock(state_mutex_);
    if (pending_.count(key) || inflight_.count(key)) return false;
    pending_.insert(key);
  }
  // The key is pending already, so a second submit of it is refused while this item waits.
  bool queued = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (!stopping_) {
      queue_.push_back(Item{std::move(job), key});
      queued = true;
    }
  }
  if (queued) {
    wake_.notify_one();
    log::debug("Queued job: {}", key);
    return true;
  }
  std::lock_guard lock(state_mutex_);  // stopped meanwhile
  pending_.erase(key);
  return false;
}

void JobQueue::work() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(queue_mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    run(item);
  }
}

void JobQueue::run(const Item& item) {
  {
    std::lock_guard lock(state_mutex_);
    pending_.erase(item.key);
    inflight_.insert(item.key);
  }
  try {
    if (runner_) {
      runner_(item.job);
    } else {
      item.job();
    }
  } catch (const std::exception& e) {
    log::error("Worker execution failed: {} (job \"{}\")", e.what(), item.key);
  } catch (...) {
    log::error("Worker execution failed: unknown error (job \"{}\")", item.key);
  }
  std::lock_guard lock(state_mutex_);
  inflight_.erase(item.key);
}

void JobQueue::stop() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  std::lock_guard lock(state_mutex_);
  for (const auto& item : dropped) pending_.erase(item.key);
}

std::set<std::string> JobQueue::pending() const {
  std::lock_guard lock(state_mutex_);
  return {pending_.begin(), pending_.end()};
}

std::set<std::string> JobQueue::inflight() const {
  std::lock_guard lock(state_mutex_);
  return {inflight_.begin(), inflight_.end()};
}

std::size_t JobQueue::queued() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

void StopFlag::request() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

bool StopFlag::requested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

bool StopFlag::wait(double seconds) {
  std::unique_lock lock(mutex_);
  auto span = std::chrono::duration<double>(seconds > 0 ? seconds : 0);
  return wake_.wait_for(lock, span, [this] { return stop_; });
}

void run_direct_loop(std::string_view name, const std::function<void()>& tick,
                     double period_seconds, StopFlag& stop) {
  while (!stop.requested()) {
    try {
      tick();
    } catch (const std::exception& e) {
      log::error("{} direct loop failed: {}", name, e.what());
    } catch (...) {
      log::error("{} direct loop failed: unknown error", name);
    }
    if (stop.wait(period_seconds)) return;
  }
}

}  // namespace tarvo::app
