#pragma once
// The router's background work for the life of the process. At its start: one line when sing-box
// is not set up (what needs it then skips quietly), the traffic totals and minute history read
// back, the traffic monitor, the outbound ping worker (first tick 45 s from now), the relay
// watchdog (a cycle 120 s from now, then 120 s after each) and the domestic-DNS watch (its first
// check 60 s from now, then one 120 s after each); ROUTING_BOOTSTRAP_DELAY seconds from now the
// router's bootstrap and, beside it, the fetch of missing rule-set files, once each, not at all
// when the work stops first. Every wait follows the process clock (timeutil::monotonic()).
#include <atomic>
#include <string>

#include "base/stoppable_thread.hpp"
#include "db/database.hpp"
#include "router/dns_ir_watch.hpp"
#include "router/node_ping.hpp"
#include "router/relays/watchdog.hpp"
#include "router/traffic/worker.hpp"

namespace tarvo::app {

class RouterWork {
 public:
  RouterWork(db::Database& db, std::string secret_key);
  // Same as stop().
  ~RouterWork();
  RouterWork(const RouterWork&) = delete;
  RouterWork& operator=(const RouterWork&) = delete;

  // Starts it all; an error of a start reaches the caller (what started before it runs on).
  void start();
  // Ends every wait at once and joins the threads (work under way finishes first).
  void stop();
  // The same for the traffic monitor alone (the process's stop; the rest ends with the process).
  void stop_traffic_monitor() { traffic_monitor_.stop(); }

  // The one-shot tasks of the start that have ended (0 to 2).
  int start_tasks_done() const { return start_tasks_done_.load(); }
  // Checks of the domestic-DNS watch completed since start().
  int dns_ir_checks() const { return dns_ir_watch_.passes(); }

 private:
  // Runs `task` once, ROUTING_BOOTSTRAP_DELAY seconds after start(), on `thread`.
  void after_the_delay(exec::StoppableThread& thread, void (*task)(db::Database&));

  db::Database& db_;
  router::RoutingTrafficMonitor traffic_monitor_;
  router::RoutingNodePingWorker node_ping_worker_;
  router::RoutingRelayWatchdog relay_watchdog_;
  router::RoutingDnsIrWatch dns_ir_watch_;
  exec::StoppableThread bootstrap_, geo_files_;
  std::atomic<int> start_tasks_done_{0};
};

}  // namespace tarvo::app
