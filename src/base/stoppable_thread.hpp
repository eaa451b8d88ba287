#pragma once
// One background thread that can be told to stop: its body waits through wait_for() or
// wait_until(), on the process clock (a manual clock moved by a test is seen within 0.1 s), and
// stop() ends a wait in progress at once, then joins the thread.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarvo::exec {

class StoppableThread {
 public:
  StoppableThread() = default;
  // Same as stop().
  ~StoppableThread();
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

  // Runs `body` on a new thread, under run_guarded(job, ...) (base/guarded); nothing when one
  // was started already, or after stop().
  void start(std::function<void()> body, std::string job = "background thread");
  // Ends the wait in progress and joins the thread (from the thread itself: no join).
  void stop();

  // Waits `seconds` from now, or until the clock time `deadline` (timeutil::monotonic()); false
  // when the wait ended because of stop().
  bool wait_for(double seconds);
  bool wait_until(double deadline);
  // The clock time of the last start().
  double started_at() const;
  // Whether stop() was called.
  bool stopping() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  double started_ = 0;
  std::thread thread_;
};

}  // namespace tarvo::exec
