#pragma once
// The outbound ping worker: 45 s after it starts, and then after every tick's pause, it forgets
// the cached results of outbounds no longer stored and delay-tests the active outbounds whose
// last result is at least ROUTING_NODE_PING_INTERVAL old, at most ten a tick and five at once,
// in the order of their ids. One per process, started at start-up on a thread of its own.
#include <atomic>

#include "base/stoppable_thread.hpp"
#include "db/database.hpp"

namespace tarvo::router {

inline constexpr double ROUTING_NODE_PING_FIRST_DELAY = 45.0;  // seconds after the start
inline constexpr double ROUTING_NODE_PING_MAX_PAUSE = 120.0;   // seconds
inline constexpr int ROUTING_NODE_PING_CONCURRENCY = 5;        // tests at once

// The pause after a tick of `tick_seconds`: 4 times it, at least ROUTING_NODE_PING_TICK and at
// most ROUTING_NODE_PING_MAX_PAUSE seconds.
double routing_node_ping_pause(double tick_seconds);

// One tick; the pause before the next. A test whose request fails records nothing (the
// outbound stays due); any other failure ends the tick, logged as "routing node ping worker
// failed: <error>", without undoing what it recorded. Never throws.
double routing_node_ping_tick(db::Database& db);

class RoutingNodePingWorker {
 public:
  explicit RoutingNodePingWorker(db::Database& db) : db_(db) {}
  // Same as stop().
  ~RoutingNodePingWorker();
  RoutingNodePingWorker(const RoutingNodePingWorker&) = delete;
  RoutingNodePingWorker& operator=(const RoutingNodePingWorker&) = delete;

  // Starts the thread; its waits follow the process clock (timeutil::monotonic()).
  void start();
  // Ends the wait in progress and joins the thread (a tick in progress finishes first).
  void stop();
  // Ticks completed since start().
  int ticks() const { return ticks_.load(); }

 private:
  db::Database& db_;
  std::atomic<int> ticks_{0};
  exec::StoppableThread thread_;
};

}  // namespace tarvo::router
