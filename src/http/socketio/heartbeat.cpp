// The heartbeat: one thread that pings the clients, drops the silent ones, the polling
// sessions that stopped polling and those whose client never connected, and ends the polls
// whose wait ran out.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/timeutil.hpp"
#include "http/socketio/core.hpp"
#include "http/socketio/session.hpp"

namespace tarvo::http::socketio {

void Core::beat_loop() {
  auto tick = std::clamp(std::min(options.ping_interval, options.ping_timeout) / 10,
                         std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  std::unique_lock lock(beat_mutex);
  while (!beat_stop) {
    beat_wake.wait_for(lock, tick);
    if (beat_stop) break;
    lock.unlock();
    beat(timeutil::monotonic());
    lock.lock();
  }
}

void Core::beat(double now) {
  for (const auto& s : all_sessions()) {
    bool ping = false;
    bool dead = false;
    bool idle = false;
    bool unconnected = false;
    bool poll_due = false;
    {
      std::lock_guard lock(s->mutex);
      if (s->closed) continue;
      if (s->pong_deadline) {
        dead = now >= *s->pong_deadline;
      } else if (now >= s->next_ping) {
        s->pong_deadline = now + seconds(options.ping_timeout);
        ping = true;
      }
      idle = !s->websocket && !s->ws_claimed && !s->polling && now >= s->idle_deadline;
      unconnected = s->connect_deadline && now >= *s->connect_deadline;
      poll_due = s->parked && now >= s->poll_deadline;
    }
    if (dead || idle || unconnected) {
      close(s, dead ? "ping timeout" : idle ? "no poll" : "no connection in time");
      continue;
    }
    if (ping) push(s, "2");
    if (poll_due) answer_poll(s, now);
  }
}

}  // namespace tarvo::http::socketio
