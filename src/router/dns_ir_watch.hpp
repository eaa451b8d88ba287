#pragma once
// The domestic-DNS watch: 60 s after it starts, and then 120 s after each check ended, it forgets
// the cached pick, picks the domestic resolver afresh and applies the router again when the pick
// differs from the resolver the latest apply wrote. One per process, started at start-up on a
// thread of its own, until the process stops.
#include <atomic>

#include "base/stoppable_thread.hpp"
#include "db/database.hpp"

namespace tarvo::router {

inline constexpr double ROUTING_DNS_IR_WATCH_FIRST_DELAY = 60.0;  // seconds after the start
inline constexpr double ROUTING_DNS_IR_WATCH_INTERVAL = 120.0;    // seconds after each check

// One check of the watch. Never throws: an apply that answers not ok logs "routing dns-ir
// failover reload failed: <message>", any error "routing dns-ir watch worker failed: <error>".
// Without the sing-box executable (singbox_binary_installed) a check does nothing at all.
void routing_dns_ir_watch_pass(db::Database& db);

class RoutingDnsIrWatch {
 public:
  explicit RoutingDnsIrWatch(db::Database& db) : db_(db) {}
  // Same as stop().
  ~RoutingDnsIrWatch();
  RoutingDnsIrWatch(const RoutingDnsIrWatch&) = delete;
  RoutingDnsIrWatch& operator=(const RoutingDnsIrWatch&) = delete;

  // Starts the thread; its waits follow the process clock (timeutil::monotonic()).
  void start();
  // Ends the wait in progress and joins the thread (a check in progress finishes first).
  void stop();
  // Checks completed since start().
  int passes() const { return passes_.load(); }

 private:
  db::Database& db_;
  std::atomic<int> passes_{0};
  exec::StoppableThread thread_;
};

}  // namespace tarvo::router
