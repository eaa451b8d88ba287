#include "router/dns_ir_watch.hpp"

#include <exception>
#include <string>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "router/apply.hpp"
#include "router/dns_ir.hpp"
#include "router/singbox_binary.hpp"

namespace tarvo::router {

void routing_dns_ir_watch_pass(db::Database& db) {
  // Without the executable there is no router to apply: nothing is probed and nothing is told.
  if (!singbox_binary_installed()) return;
  try {
    routing_dns_ir_forget_pick();
    std::string current = routing_pick_dns_ir_server();
    if (current != routing_dns_ir_last_applied()) {
      RoutingApplyResult result = routing_apply_and_reload(db);
      if (!result.first) {
        log::error("routing dns-ir failover reload failed: {}", result.second.value_or(""));
      }
    }
  } catch (const std::exception& e) {
    log::error("routing dns-ir watch worker failed: {}", e.what());
  }
}

RoutingDnsIrWatch::~RoutingDnsIrWatch() {
  stop();
}

void RoutingDnsIrWatch::start() {
  thread_.start(
      [this] {
        double next = thread_.started_at() + ROUTING_DNS_IR_WATCH_FIRST_DELAY;
        while (thread_.wait_until(next)) {
          routing_dns_ir_watch_pass(db_);
          // Counted from the end of this check, taken before the check is reported done.
          next = timeutil::monotonic() + ROUTING_DNS_IR_WATCH_INTERVAL;
          ++passes_;
        }
      },
      "DNS watch");
}

void RoutingDnsIrWatch::stop() {
  thread_.stop();
}

}  // namespace tarvo::router
