#include "web/router/outbound_delays.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/router.hpp"
#include "router/node_delay.hpp"
#include "router/node_status.hpp"
#include "web/router/outbound_list.hpp"
#include "web/router/replies.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// A delay as the API gave it: a whole number as an integer, null for none.
Json delay_json(const std::optional<double>& delay) {
  if (!delay) return nullptr;
  double whole = 0;
  if (std::modf(*delay, &whole) == 0.0 && std::fabs(whole) < 9.0e15)
    return static_cast<int64_t>(whole);
  return *delay;
}

// Records a result; a delay the cache cannot hold counts as none.
void record(const std::string& tag, const std::optional<double>& delay) {
  try {
    router::routing_node_status_set(tag, delay);
  } catch (const std::out_of_range&) {
    router::routing_node_status_set(tag, std::nullopt);
  }
}

}  // namespace

http::Response api_routing_nodes_test_delay(http::Request& request, const Panel& panel) {
  const int64_t id = request.view_args.int_arg("node_id");
  std::optional<core::RoutingNode> node;
  {
    db::UnitOfWork uow(panel.db());
    node = core::routing_nodes().get(uow, id);
  }
  if (!node) return routing_not_found(ROUTING_OUTBOUND_NOT_FOUND);
  std::optional<double> delay;
  try {
    delay = router::routing_clash_proxy_delay(node->tag, ROUTING_DELAY_TEST_TIMEOUT_MS);
  } catch (const std::exception& e) {
    log::warning("Routing: delay test of {} failed: {}", log::shown(node->tag), e.what());
    return routing_refusal("Could not reach sing-box.");
  }
  record(node->tag, delay);
  std::optional<router::NodeDelayEntry> entry = router::routing_node_delay_get(node->tag);
  return http::Response::json(Json{{"success", true},
                                   {"node_id", node->id},
                                   {"delay_ms", delay_json(delay)},
                                   {"checked_at", entry ? Json(entry->ts) : Json()}});
}

http::Response api_routing_nodes_test_delay_all(http::Request&, const Panel& panel) {
  std::vector<core::RoutingNode> active;
  {
    db::UnitOfWork uow(panel.db());
    active = core::routing_nodes().select(uow, "WHERE is_active = :on ORDER BY id", {{"on", true}});
  }
  // Each test writes its own slot; the map is built once all have ended.
  std::vector<std::optional<double>> results(active.size());
  std::vector<std::function<void()>> tests;
  tests.reserve(active.size());
  for (std::size_t i = 0; i < active.size(); ++i) {
    tests.emplace_back([&results, &active, i] {
      std::optional<double> delay;
      try {
        delay = router::routing_clash_proxy_delay(active[i].tag, ROUTING_DELAY_TEST_TIMEOUT_MS);
      } catch (const std::exception&) {
        delay.reset();
      }
      results[i] = delay;
      record(active[i].tag, delay);
    });
  }
  if (!tests.empty()) exec::run_bounded(ROUTING_DELAY_TEST_POOL, std::move(tests));
  Json delays = Json::object();
  for (std::size_t i = 0; i < active.size(); ++i)
    delays[std::to_string(active[i].id)] = delay_json(results[i]);
  return http::Response::json(
      Json{{"success", true}, {"delays", std::move(delays)}, {"checked_at", timeutil::now()}});
}

http::Response api_routing_nodes_delays(http::Request&, const Panel& panel) {
  std::vector<core::RoutingNode> nodes;
  {
    db::UnitOfWork uow(panel.db());
    nodes = core::routing_nodes().select(uow, "ORDER BY id");
  }
  Json delays = Json::object();
  for (const core::RoutingNode& node : nodes) {
    std::optional<router::NodeDelayEntry> entry = router::routing_node_delay_get(node.tag);
    if (!entry) continue;
    delays[std::to_string(node.id)] =
        Json{{"ms", entry->delay ? Json(*entry->delay) : Json()}, {"checked_at", entry->ts}};
  }
  return http::Response::json(Json{{"success", true}, {"delays", std::move(delays)}});
}

}  // namespace tarvo::web
