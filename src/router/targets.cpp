#include "router/targets.hpp"

#include "base/pytext.hpp"
#include "core/settings.hpp"
#include "router/constants.hpp"

namespace tarvo::router {

TargetSet routing_valid_targets(db::Database& db,
                                const std::optional<std::vector<core::RoutingNode>>& active_nodes,
                                const std::optional<std::vector<core::RoutingGroup>>& groups) {
  TargetSet out = {"direct", "block"};
  std::vector<core::RoutingNode> nodes;
  std::vector<core::RoutingGroup> balancers;
  if (!active_nodes || !groups) {
    db::UnitOfWork uow(db);
    if (!active_nodes)
      nodes = core::routing_nodes().select(uow, "WHERE is_active = :a", {{"a", true}});
    if (!groups) balancers = core::routing_groups().select(uow);
  }
  for (const core::RoutingNode& node : active_nodes ? *active_nodes : nodes) out.insert(node.tag);
  for (const core::RoutingGroup& group : groups ? *groups : balancers) out.insert(group.name);
  return out;
}

std::string routing_iran_default_stored_target() {
  const pyjson::Json settings = core::load_settings();
  auto it = settings.find(ROUTING_IRAN_DEFAULT_TARGET_KEY);
  if (it == settings.end() || !pytext::truthy(*it)) return "direct";
  return it->is_string() ? it->get<std::string>() : pytext::str(*it);
}

std::string routing_iran_default_target(db::Database& db, const std::optional<TargetSet>& valid) {
  std::string stored = routing_iran_default_stored_target();
  const TargetSet set = valid ? *valid : routing_valid_targets(db);
  return set.contains(stored) ? stored : "direct";
}

IranDefault routing_iran_default_dict(db::Database& db) {
  return {routing_iran_default_stored_target(), routing_iran_default_target(db)};
}

}  // namespace tarvo::router
