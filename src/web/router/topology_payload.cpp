#include "web/router/topology_payload.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/model/router.hpp"
#include "core/model/servers.hpp"
#include "core/model/stored_json.hpp"
#include "protocols/singbox/hosting.hpp"
#include "router/node_status.hpp"
#include "router/ranges.hpp"
#include "router/targets.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

bool is_on(const std::optional<bool>& flag) {
  return flag.value_or(false);
}

// The target of an existing, active mapping; null otherwise.
template <typename Mapping>
Json routed_target(const Mapping* mapping) {
  return mapping && is_on(mapping->is_active) ? Json(mapping->target) : Json(nullptr);
}

Json node_entries(db::UnitOfWork& uow) {
  Json out = Json::array();
  for (const core::RoutingNode& node :
       core::routing_nodes().select_columns(uow, {"tag", "type", "is_active"}, "ORDER BY id")) {
    Json entry = Json::object();
    entry["tag"] = node.tag;
    entry["type"] = node.type;
    entry["status"] = is_on(node.is_active) ? router::routing_node_status_get(node.tag) : "unknown";
    out.push_back(std::move(entry));
  }
  return out;
}

Json load_balancer_entries(db::UnitOfWork& uow) {
  Json out = Json::array();
  for (const core::RoutingGroup& group : core::routing_groups().select(uow, "ORDER BY id")) {
    Json entry = Json::object();
    entry["name"] = group.name;
    entry["nodes"] = core::stored_json({"routing_group", group.id, group.name, "node_tags_json"},
                                       group.node_tags_json)
                         .value_or(Json::array());
    out.push_back(std::move(entry));
  }
  return out;
}

Json source_entry(const std::string& id, const char* kind, const std::string& label,
                  const std::string& sub, Json target) {
  Json entry = Json::object();
  entry["id"] = id;
  entry["kind"] = kind;
  entry["label"] = label;
  entry["sub"] = sub;
  entry["target"] = std::move(target);
  return entry;
}

void add_inbound_sources(db::UnitOfWork& uow, const std::set<int64_t>& node_only, Json& sources) {
  std::map<int64_t, core::RoutingMapping> mappings;
  for (core::RoutingMapping& mapping : core::routing_mappings().select(uow))
    mappings.emplace(mapping.singbox_inbound_id, std::move(mapping));
  for (const core::SingboxInbound& inbound :
       core::singbox_inbounds().select_columns(uow, {"tag", "type"}, "ORDER BY id")) {
    if (node_only.contains(inbound.id)) continue;
    auto found = mappings.find(inbound.id);
    sources.push_back(
        source_entry("inbound:" + std::to_string(inbound.id), "inbound", inbound.tag, inbound.type,
                     routed_target(found == mappings.end() ? nullptr : &found->second)));
  }
}

void add_range_sources(db::UnitOfWork& uow, const std::vector<router::ReferenceRange>& ranges,
                       Json& sources) {
  std::map<std::string, core::RoutingRangeMapping> mappings;
  for (core::RoutingRangeMapping& mapping : core::routing_range_mappings().select(uow))
    mappings.emplace(mapping.protocol + ":" + mapping.range_value, std::move(mapping));
  for (const router::ReferenceRange& range : ranges) {
    auto found = mappings.find(range.key);
    sources.push_back(
        source_entry("range:" + range.key, "range", range.label, range.range,
                     routed_target(found == mappings.end() ? nullptr : &found->second)));
  }
}

Json rule_entries(db::UnitOfWork& uow) {
  Json out = Json::array();
  for (const core::RoutingRule& rule :
       core::routing_rules().select(uow, "ORDER BY sort_order ASC, id ASC")) {
    Json entry = Json::object();
    entry["id"] = rule.id;
    entry["type"] = rule.type;
    entry["value"] = rule.value;
    entry["target"] = rule.target;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Json routing_topology_payload(db::Database& db) {
  // The neighbours' reads use connections of their own: done before this request's own reads.
  const std::set<int64_t> node_only = singbox::routing_node_only_inbound_ids(db);
  const std::vector<router::ReferenceRange> ranges = router::routing_discover_reference_ranges(db);
  const std::string iran_default = router::routing_iran_default_target(db);

  db::UnitOfWork uow(db);
  Json payload = Json::object();
  payload["nodes"] = node_entries(uow);
  payload["loadbalancers"] = load_balancer_entries(uow);
  Json sources = Json::array();
  add_inbound_sources(uow, node_only, sources);
  add_range_sources(uow, ranges, sources);
  payload["sources"] = std::move(sources);
  Json rules = rule_entries(uow);
  if (iran_default != "direct") {
    Json entry = Json::object();
    entry["id"] = "iran_default";
    entry["type"] = "iran_default";
    entry["value"] = "Iranian sites & IPs";
    entry["target"] = iran_default;
    rules.push_back(std::move(entry));
  }
  payload["rules"] = std::move(rules);
  return payload;
}

}  // namespace tarvo::web
