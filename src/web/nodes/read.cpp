#include "web/nodes/read.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/pyjson_optional.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/settings.hpp"
#include "db/error_text.hpp"
#include "web/nodes/traffic_totals.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;
using pyjson::stored;

// Whether the panel signs its requests to the node's agent (the node has its own secret); a node
// set up before secrets existed speaks the old unsigned protocol until the panel gives it one
// (see nodes/agent_upgrade).
bool agent_signed(const core::Node& node) {
  return node.agent_secret && !node.agent_secret->empty();
}

Json listed_node(const core::Node& node, const Json& totals) {
  const bool has_wg_ip = node.wg_ip && !node.wg_ip->empty();
  return {
      {"id", node.id},
      {"name", node.name},
      {"ip_address", node.ip_address},
      {"wg_ip", has_wg_ip ? *node.wg_ip : "Not Configured"},
      {"public_ip", node.ip_address},
      {"openvpn_port", node.openvpn_port},
      {"wg1_port", stored(node.wg1_port)},
      {"protocol", node.protocol},
      {"status", stored(node.status)},
      {"last_checked",
       node.last_checked ? timeutil::strftime(*node.last_checked, "%Y-%m-%d %H:%M:%S") : "Never"},
      {"communication_method", node.communication_method},
      {"total_traffic", node_total_traffic(totals, node.id)},
      {"agent_signed", agent_signed(node)}};
}

// The settings' value of `key`, as stored, or `fallback`.
Json setting_or(const Json& settings, const char* key, Json fallback) {
  auto it = settings.find(key);
  return it == settings.end() ? fallback : *it;
}

}  // namespace

http::Response get_nodes(http::Request& /*request*/, db::Database& db) {
  try {
    std::vector<core::Node> rows;
    {
      db::UnitOfWork uow(db);
      rows = core::nodes().select(uow, "WHERE status <> 'deleting' ORDER BY display_order");
    }
    const Json totals = node_traffic_totals();
    Json records = Json::array();
    for (const core::Node& node : rows) records.push_back(listed_node(node, totals));
    return http::Response::json({{"success", true}, {"nodes", std::move(records)}});
  } catch (const std::exception& e) {
    log::error("Error in get_nodes: {}", e.what());
    return http::Response::json(
        {{"success", false},
         {"message", std::string("Error retrieving nodes: ") + db::shown_error_text(e)}},
        500);
  }
}

http::Response get_node(http::Request& request, db::Database& db) {
  std::optional<core::Node> found;
  {
    db::UnitOfWork uow(db);
    found = core::nodes().get(uow, request.view_args.int_arg("node_id"));
  }
  if (!found) {
    return http::Response::json({{"success", false}, {"message", "Node not found"}}, 404);
  }
  const core::Node& node = *found;
  const Json settings = core::load_settings();
  const Json default_wg1_port = setting_or(settings, "wg1_default_port", 51821);
  const bool own_wg1_port = node.wg1_port && *node.wg1_port != 0;
  Json record = {
      {"id", node.id},
      {"name", node.name},
      {"ip_address", node.ip_address},
      {"openvpn_port", node.openvpn_port},
      {"protocol", node.protocol},
      {"wg_ip", stored(node.wg_ip)},
      {"show_main_config", node.show_main_config},
      {"communication_method", node.communication_method},
      {"cisco_port", stored(node.cisco_port)},
      {"wg1_port", stored(node.wg1_port)},
      {"default_wg1_port", default_wg1_port},
      {"display_wg1_port", own_wg1_port ? Json(*node.wg1_port) : default_wg1_port},
      {"wg1_dns", stored(node.wg1_dns)},
      {"wg1_mtu", stored(node.wg1_mtu)},
      {"wg1_allowed_ips", stored(node.wg1_allowed_ips)},
      {"wg1_display_name", stored(node.wg1_display_name)},
      {"default_wg1_dns", setting_or(settings, "wg1_dns", "1.1.1.1")},
      {"default_wg1_mtu", setting_or(settings, "wg1_mtu", "")},
      {"default_wg1_allowed_ips", setting_or(settings, "wg1_allowed_ips", "0.0.0.0/0, ::/0")},
      {"default_cisco_port", setting_or(settings, "cisco_default_port", 4443)},
      {"openvpn_display_name", stored(node.openvpn_display_name)},
      {"agent_signed", agent_signed(node)}};
  return http::Response::json({{"success", true}, {"node", std::move(record)}});
}

}  // namespace tarvo::web
