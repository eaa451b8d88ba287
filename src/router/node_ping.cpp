#include "router/node_ping.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/router.hpp"
#include "router/constants.hpp"
#include "router/node_delay.hpp"
#include "router/node_status.hpp"

namespace tarvo::router {
namespace {

// Every stored outbound's tag and active flag, by id; the unit of work ends before any test.
std::vector<NodeActivity> stored_outbounds(db::Database& db) {
  std::vector<NodeActivity> rows;
  db::UnitOfWork uow(db);
  for (const core::RoutingNode& node :
       core::routing_nodes().select_columns(uow, {"tag", "is_active"}, "ORDER BY id")) {
    rows.push_back({node.tag, node.is_active.value_or(false)});
  }
  return rows;
}

// Tests one outbound; a failed request records nothing.
void check(const std::string& tag) {
  std::optional<double> delay;
  try {
    delay = routing_clash_proxy_delay(tag);
  } catch (const RoutingDelayError&) {
    return;
  }
  routing_node_status_set(tag, delay);
}

}  // namespace

double routing_node_ping_pause(double tick_seconds) {
  return std::min(ROUTING_NODE_PING_MAX_PAUSE,
                  std::max<double>(ROUTING_NODE_PING_TICK, 4 * tick_seconds));
}

double routing_node_ping_tick(db::Database& db) {
  const double tick_started = timeutil::now();
  try {
    std::vector<NodeActivity> rows = stored_outbounds(db);
    std::set<std::string> known;
    for (const NodeActivity& row : rows) known.insert(row.tag);
    const double now = timeutil::now();
    std::vector<std::string> due =
        routing_node_status_prune_and_due(known, rows, now, ROUTING_NODE_PING_INTERVAL);
    if (due.size() > static_cast<size_t>(ROUTING_NODE_PING_MAX_PER_TICK)) {
      due.resize(ROUTING_NODE_PING_MAX_PER_TICK);
    }
    std::vector<std::function<void()>> tests;
    for (const std::string& tag : due) tests.emplace_back([tag] { check(tag); });
    // Each request ends within its own limits (8 s), so no budget is needed here.
    for (const exec::TaskReport& report : exec::run_bounded(ROUTING_NODE_PING_CONCURRENCY, tests)) {
      if (report.outcome == exec::Outcome::failed) throw std::runtime_error(report.error);
    }
  } catch (const std::exception& e) {
    log::error("routing node ping worker failed: {}", e.what());
  }
  return routing_node_ping_pause(timeutil::now() - tick_started);
}

RoutingNodePingWorker::~RoutingNodePingWorker() {
  stop();
}

void RoutingNodePingWorker::start() {
  thread_.start(
      [this] {
        double next = thread_.started_at() + ROUTING_NODE_PING_FIRST_DELAY;
        while (thread_.wait_until(next)) {
          double pause = routing_node_ping_tick(db_);
          // Counted from the end of this tick, taken before the tick is reported done.
          next = timeutil::monotonic() + pause;
          ++ticks_;
        }
      },
      "node ping");
}

void RoutingNodePingWorker::stop() {
  thread_.stop();
}

}  // namespace tarvo::router
