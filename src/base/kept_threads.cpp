#include "base/kept_threads.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/guarded.hpp"

namespace tarvo::exec {
namespace {

using Clock = std::chrono::steady_clock;

// Jobs handed over wait in `handed` for a thread that was idle when they came. `idle` counts
// the idle threads not yet promised a job: the threads waiting less the jobs handed, so each job
// handed has a thread that takes it, and a thread that times out with nothing handed can end.
struct Keeper {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> handed;
  std::size_t idle = 0;
  std::size_t threads = 0;
};

// Never destroyed: idle threads wait on it while the process ends.
Keeper& keeper() {
  static Keeper* const kept = new Keeper;
  return *kept;
}

void serve(std::function<void()> job) {
  Keeper& k = keeper();
  for (;;) {
    run_guarded("kept thread job", job);
    job = nullptr;  // what it holds goes now, not when the next job comes
    std::unique_lock lock(k.mutex);
    if (k.idle >= kKeptThreadsIdle) {
      --k.threads;
      return;
    }
    ++k.idle;
    const auto until = Clock::now() + kKeptThreadIdle;
    if (!k.wake.wait_until(lock, until, [&] { return !k.handed.empty(); })) {
      --k.idle;  // timed out with nothing handed: this thread was not promised a job
      --k.threads;
      return;
    }
    job = std::move(k.handed.front());
    k.handed.pop_front();
  }
}

}  // namespace

void run_on_kept_thread(std::function<void()> job) {
  Keeper& k = keeper();
  {
    std::lock_guard lock(k.mutex);
    if (k.idle > 0) {
      --k.idle;
      k.handed.push_back(std::move(job));
      k.wake.notify_one();
      return;
    }
    ++k.threads;
  }
  try {
    std::thread(serve, std::move(job)).detach();
  } catch (...) {
    std::lock_guard lock(k.mutex);
    --k.threads;
    throw;
  }
}

std::size_t kept_threads() {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  return k.threads;
}

std::size_t idle_kept_threads() {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  return k.idle;
}

}  // namespace tarvo::exec
