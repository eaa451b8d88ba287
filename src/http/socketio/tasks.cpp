// The task queue of a client: its packets run in order, one at a time, on the channel's
// workers, a few at a turn so that one busy client does not hold a thread.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "http/socketio/core.hpp"
#include "http/socketio/session.hpp"

namespace tarvo::http::socketio {

bool Core::serial(const std::shared_ptr<Session>& s, std::function<void()> task, bool always) {
  bool overflow = false;
  {
    std::lock_guard lock(s->mutex);
    if (!always && s->tasks.size() >= options.max_queued) {
      overflow = true;
    } else {
      s->tasks.push_back(std::move(task));
      if (s->task_running) return true;
      s->task_running = true;
    }
  }
  if (overflow) {
    close(s, "too many packets waiting");
    return false;
  }
  start_drain(s);
  return true;
}

void Core::start_drain(const std::shared_ptr<Session>& s) {
  try {
    pool->post([this, s] { drain(s); });
  } catch (const std::exception&) {  // stopped: run here
    drain(s);
  }
}

void Core::drain(const std::shared_ptr<Session>& s) {
  for (int done = 0;; ++done) {
    std::function<void()> task;
    {
      std::lock_guard lock(s->mutex);
      if (s->tasks.empty()) {
        s->task_running = false;
        return;
      }
      if (done == 16) break;
      task = std::move(s->tasks.front());
      s->tasks.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      log::write_exception(log::Level::error, "Live channel handler failed", e);
    } catch (...) {
      log::error("Live channel handler failed: not a standard exception");
    }
  }
  start_drain(s);
}

}  // namespace tarvo::http::socketio
