#include "router/mapping_rules.hpp"

#include <algorithm>

#include "base/ip_network.hpp"
#include "router/constants.hpp"
#include "router/outbounds.hpp"

namespace tarvo::router {
namespace {

pyjson::Json source_rule(const char* matcher, const std::string& value, const std::string& target) {
  pyjson::Json rule = pyjson::Json::object();
  rule[matcher] = pyjson::Json::array({value});
  rule["action"] = "route";
  rule["outbound"] = target;
  return rule;
}

}  // namespace

pyjson::Json routing_build_mapping_rules(db::Database& db, const std::optional<TargetSet>& valid) {
  const TargetSet targets = valid ? *valid : routing_buildable_targets(db);
  pyjson::Json out = pyjson::Json::array();
  db::UnitOfWork uow(db);
  core::routing_mappings().for_each_joined(
      uow, {"target"}, ", singbox_inbound.tag AS inbound_tag",
      "LEFT OUTER JOIN singbox_inbound ON singbox_inbound.id = routing_mapping.singbox_inbound_id "
      "WHERE routing_mapping.is_active = :a ORDER BY routing_mapping.id ASC",
      {{"a", true}}, [&](core::RoutingMapping row, const db::Row& raw) {
        const std::optional<std::string>& tag = raw["inbound_tag"];
        if (!tag || !targets.contains(row.target)) return;
        out.push_back(source_rule("inbound", *tag, row.target));
      });
  return out;
}

RangeRules routing_build_range_rules(db::Database& db, const std::optional<TargetSet>& valid) {
  const TargetSet targets = valid ? *valid : routing_buildable_targets(db);
  std::vector<core::RoutingRangeMapping> rows;
  {
    db::UnitOfWork uow(db);
    rows = core::routing_range_mappings().select(uow, "WHERE is_active = :a ORDER BY id ASC",
                                                 {{"a", true}});
  }
  RangeRules out;
  for (core::RoutingRangeMapping& row : rows) {
    if (!targets.contains(row.target) || !ipnet::is_ip_network(row.range_value)) continue;
    out.rules.push_back(source_rule("source_ip_cidr", row.range_value, row.target));
    out.usable.push_back(std::move(row));
  }
  return out;
}

pyjson::Json routing_tproxy_inbound_dict() {
  pyjson::Json inbound = pyjson::Json::object();
  inbound["type"] = "tproxy";
  inbound["tag"] = ROUTING_TPROXY_INBOUND_TAG;
  inbound["listen"] = "127.0.0.1";
  inbound["listen_port"] = ROUTING_TPROXY_PORT;
  return inbound;
}

RangeFingerprint routing_range_mappings_fingerprint(
    const std::vector<core::RoutingRangeMapping>& active_range_mappings) {
  RangeFingerprint out;
  out.reserve(active_range_mappings.size());
  for (const core::RoutingRangeMapping& row : active_range_mappings)
    out.emplace_back(row.range_value, row.target);
  std::sort(out.begin(), out.end());
  return out;
}

bool routing_list_has_tag(const pyjson::Json& list, std::string_view tag) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const pyjson::Json& item) {
    if (!item.is_object()) return false;
    auto it = item.find("tag");
    return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == tag;
  });
}

}  // namespace tarvo::router
