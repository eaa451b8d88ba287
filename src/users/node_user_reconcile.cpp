#include "users/node_user_reconcile.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/ssh.hpp"
#include "users/node_protocol_reconcile.hpp"

namespace tarvo::users {
namespace {

// What one run read, shared read-only by its node workers.
struct Snapshot {
  std::vector<core::User> valid_users;
  PasswordMap l2tp_password_by_user, cisco_password_by_user;
  NodeUserPaths paths;
};

void reconcile_node(db::Database& db, httpclient::Client& client, const Snapshot& snapshot,
                    int64_t node_id) {
  try {
    std::optional<core::Node> node;
    {
      db::UnitOfWork uow(db);
      node = core::nodes().get(uow, node_id);
    }
    if (!node) return;
    std::string address = nodes::get_node_agent_ip(*node);
    if (!address.empty() && nodes::in_failure_cooldown(address, timeutil::now())) return;
    NodeWantedNames wanted = node_wanted_names(snapshot.valid_users, node_id);
    for (NameSet* names : {&wanted.ovpn, &wanted.l2tp, &wanted.cisco}) {
      names->insert(RESERVED_NODE_USERNAME);
    }
    reconcile_all_protocols_on_node(db, client, *node, wanted, snapshot.paths,
                                    snapshot.l2tp_password_by_user,
                                    snapshot.cisco_password_by_user);
  } catch (const std::exception& e) {
    log::error("Error reconciling node {}: {}", node_id, e.what());
  }
}

void read_snapshot(db::UnitOfWork& uow, Snapshot& snapshot) {
  snapshot.valid_users = read_node_valid_users(uow, timeutil::now_local());
  for (const core::User& user : snapshot.valid_users) {
    if (user.enable_l2tp) {
      snapshot.l2tp_password_by_user[user.username] = user.l2tp_password.value_or("");
    }
    if (user.enable_cisco) {
      snapshot.cisco_password_by_user[user.username] = user.cisco_password.value_or("");
    }
  }
}

}  // namespace

void reconcile_users_on_node(db::Database& db, httpclient::Client& node_session, int64_t node_id) {
  try {
    Snapshot snapshot;
    {
      db::UnitOfWork uow(db);
      std::optional<core::Node> node = core::nodes().get(uow, node_id);
      if (!node || node->status != "online") return;
      read_snapshot(uow, snapshot);
    }
    reconcile_node(db, node_session, snapshot, node_id);
  } catch (const std::exception& e) {
    log::error("Error reconciling node {}: {}", node_id, e.what());
  }
}

void reconcile_node_users(db::Database& db, httpclient::Client& node_session) {
  try {
    std::vector<int64_t> node_ids;
    Snapshot snapshot;
    {
      db::UnitOfWork uow(db);
      for (const core::Node& node :
           core::nodes().select(uow, "WHERE status = :s", {{"s", std::string("online")}})) {
        node_ids.push_back(node.id);
      }
      if (node_ids.empty()) return;
      read_snapshot(uow, snapshot);
    }
    std::vector<std::function<void()>> workers;
    for (int64_t node_id : node_ids) {
      workers.emplace_back([&db, &node_session, &snapshot, node_id] {
        reconcile_node(db, node_session, snapshot, node_id);
      });
    }
    exec::run_bounded(NODE_USER_RECONCILE_POOL, std::move(workers));
  } catch (const std::exception& e) {
    log::error("Reconcile Master Error: {}", e.what());
  }
}

}  // namespace tarvo::users
