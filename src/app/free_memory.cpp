#include "app/free_memory.hpp"

#include <malloc.h>

namespace tarvo::app {

FreeMemoryKeeper::FreeMemoryKeeper(std::chrono::milliseconds later)
    : later_(later), thread_([this] { run(); }) {}

FreeMemoryKeeper::~FreeMemoryKeeper() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void FreeMemoryKeeper::at_rest() {
  {
    std::lock_guard lock(mutex_);
    rest_ = true;
  }
  wake_.notify_all();
}

void FreeMemoryKeeper::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || rest_; });
    if (stop_) return;
    rest_ = false;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
    // A rest that comes meanwhile waits for this one's second trim.
    if (wake_.wait_for(lock, later_, [this] { return stop_; })) return;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
  }
}

}  // namespace tarvo::app
