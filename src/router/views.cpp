#include "router/views.hpp"

#include "core/model/stored_json.hpp"
#include "router/node_status.hpp"

namespace tarvo::router {

pyjson::Json routing_node_dict(const core::RoutingNode& node) {
  std::optional<NodeDelayEntry> cached = routing_node_delay_get(node.tag);
  pyjson::Json out = pyjson::Json::object();
  out["id"] = node.id;
  out["tag"] = node.tag;
  out["type"] = node.type;
  out["server"] = node.server;
  out["port"] = node.port;
  out["is_active"] = node.is_active ? pyjson::Json(*node.is_active) : pyjson::Json(nullptr);
  out["delay_ms"] = cached && cached->delay ? pyjson::Json(*cached->delay) : pyjson::Json(nullptr);
  out["delay_checked_at"] = cached ? pyjson::Json(cached->ts) : pyjson::Json(nullptr);
  return out;
}

pyjson::Json routing_group_dict(const core::RoutingGroup& group) {
  pyjson::Json out = pyjson::Json::object();
  out["id"] = group.id;
  out["name"] = group.name;
  out["node_tags"] = core::stored_json({"routing_group", group.id, group.name, "node_tags_json"},
                                       group.node_tags_json)
                         .value_or(pyjson::Json::array());
  return out;
}

pyjson::Json routing_rule_dict(const core::RoutingRule& rule) {
  pyjson::Json out = pyjson::Json::object();
  out["id"] = rule.id;
  out["type"] = rule.type;
  out["value"] = rule.value;
  out["target"] = rule.target;
  out["sort_order"] = rule.sort_order;
  return out;
}

}  // namespace tarvo::router
