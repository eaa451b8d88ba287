#include "web/nodes/creation.hpp"

#include <mutex>
#include <string>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "nodes/lifecycle.hpp"
#include "nodes/sub_admin_grants.hpp"

namespace tarvo::web {
namespace {

std::mutex g_node_creation_lock;

bool taken(db::UnitOfWork& uow, const core::Node& node, const NodeCreationRules& rules) {
  const char* where = rules.deleting_nodes_count
                          ? "WHERE name = :n OR ip_address = :a"
                          : "WHERE (name = :n OR ip_address = :a) AND status <> 'deleting'";
  return core::nodes().count(uow, where, {{"n", node.name}, {"a", node.ip_address}}) > 0;
}

}  // namespace

bool node_name_or_address_taken(db::Database& db, const core::Node& node,
                                const NodeCreationRules& rules) {
  db::UnitOfWork uow(db);
  return taken(uow, node, rules);
}

std::optional<int64_t> store_new_node(db::Database& db, core::Node node,
                                      const NodeCreationRules& rules) {
  {
    std::lock_guard<std::mutex> hold(g_node_creation_lock);
    db::UnitOfWork uow(db);
    if (taken(uow, node, rules)) return std::nullopt;
    node.status = "adding";
    node.last_checked = timeutil::now_local();
    core::nodes().insert(uow, node);
    if (rules.grant_to_sub_admins) {
      const int granted = nodes::grant_server_key_to_sub_admins(
          uow, "node_config_" + std::to_string(node.id), {.unreadable_as_empty = true});
      if (granted > 0) {
        log::info("API: Granted immediate access to node {} for {} sub-admins.", node.id, granted);
      }
    }
    uow.commit();
  }
  nodes::clear_node_traffic_data(node.id);
  return node.id;
}

}  // namespace tarvo::web
