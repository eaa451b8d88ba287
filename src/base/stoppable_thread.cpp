/*
 * Runs one body on one thread and lets stop() break into its timed waits: the flag is set under
 * the mutex, and the condition variable wakes the waiter. The body has to return once a wait gives
 * false, since stop() blocks until it does. The flag is never cleared, so an object serves one
 * run.
 */
#include "base/stoppable_thread.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/guarded.hpp"
#include "base/timeutil.hpp"

namespace tarvo::exec {

StoppableThread::~StoppableThread() {
  stop();
}

void StoppableThread::start(std::function<void()> body, std::string job) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  started_ = timeutil::monotonic();
  thread_ = std::thread([body = std::move(body), job = std::move(job)] { run_guarded(job, body); });
}

void StoppableThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without holding mutex_, which the body needs to leave its wait. A thread cannot join
  // itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool StoppableThread::wait_for(double seconds) {
  return wait_until(timeutil::monotonic() + seconds);
}

bool StoppableThread::wait_until(double deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Checked before the time, so a stop wins over a deadline that has also passed.
    if (stopping_) return false;
    double remaining = deadline - timeutil::monotonic();
    if (remaining <= 0) return true;
    // Short slices, so that a manual clock moved by a test is seen soon.
    wake_.wait_for(lock, std::chrono::duration<double>(std::min(remaining, 0.1)));
  }
}

bool StoppableThread::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

double StoppableThread::started_at() const {
  std::lock_guard lock(mutex_);
  return started_;
}

}  // namespace tarvo::exec
