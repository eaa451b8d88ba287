/*
 * Turns a set of node ids into warnings about the nodes an operation did not reach. The overload
 * taking ids does the work: it loads the node rows, takes a stored reason for those not online,
 * asks the agents of the others in parallel, then marks and reports the ones left with a reason.
 * The overload taking usernames and add_unreached_node_warnings only gather ids, from allowed
 * nodes and missed commands, and hand them to it. Database errors are logged here, so the caller's
 * operation goes on.
 */
#include "users/unreached_nodes.hpp"

#include <exception>
#include <functional>
#include <optional>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/ssh.hpp"
#include "nodes/status_cache.hpp"
#include "nodes/status_check.hpp"
#include "nodes/target_nodes.hpp"
#include "users/allowed_resources.hpp"
#include "users/away_nodes.hpp"
#include "users/status.hpp"

namespace tarvo::users {
namespace {

// Why a node that is not online was not asked: the last check's failure, or its status.
std::string not_online_reason(const core::Node& node) {
  const std::string status = node.status.value_or("");
  // A missing status counts as offline. Any other status, such as "pending", skips the stored
  // check and is quoted as it is.
  if (status.empty() || status == "offline") {
    std::optional<pyjson::Json> record = nodes::node_status(node.id);
    if (record && record->is_object()) {
      auto error = record->find("error");
      // An empty error text is passed over, so the warning never shows empty brackets.
      if (error != record->end() && error->is_string() && !error->get<std::string>().empty()) {
        return error->get<std::string>();
      }
    }
    return "the last check found it offline";
  }
  return "its status is " + status;
}

std::string warning(const core::Node& node, const std::string& why) {
  return "Node " + node.name + " was not reached (" + why +
         "); it is brought up to date when it answers again";
}

// The nodes the viewer may be told of; nothing when it may be told of every node: the main
// admin, and a sub-admin whose allowed_servers names none (its users are offered every server).
std::optional<std::set<int64_t>> nodes_told_to(db::UnitOfWork& uow, const NodeViewer& viewer) {
  // The two empty results differ: nullopt lifts the filter, while an empty set lets no node be
  // named. A sub-admin without an id or without a row gets the empty set, so a failed lookup hides
  // names instead of showing them.
  if (!viewer.sub_admin) return std::nullopt;
  std::set<int64_t> given;
  if (!viewer.sub_admin_id) return given;
  std::optional<core::SubAdmin> sub_admin = core::sub_admins().get(uow, *viewer.sub_admin_id);
  if (!sub_admin) return given;
  if (!sub_admin->allowed_servers || sub_admin->allowed_servers->empty()) return std::nullopt;
  return get_sub_admin_allowed_node_ids(uow, &*sub_admin);
}

}  // namespace

std::vector<std::string> unreached_node_warnings(db::Database& db, httpclient::Client& client,
                                                 const std::set<int64_t>& node_ids,
                                                 const NodeViewer& viewer) {
  std::vector<std::string> warnings;
  if (node_ids.empty()) return warnings;
  try {
    std::vector<core::Node> nodes;
    std::optional<std::set<int64_t>> told;
    {
      // This scope closes the unit of work before the agents are asked, so slow network calls do
      // not hold it open.
      db::UnitOfWork uow(db);
      for (core::Node& node : core::nodes().select(uow, "ORDER BY id")) {
        if (node_ids.contains(node.id)) nodes.push_back(std::move(node));
      }
      told = nodes_told_to(uow, viewer);
    }
    // Sized before any probe starts and not resized after: each probe writes only its own slot, so
    // the parallel writes need no lock.
    std::vector<std::optional<std::string>> why(nodes.size());
    std::vector<std::function<void()>> probes;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].status != "online") {
        why[i] = not_online_reason(nodes[i]);
        continue;
      }
      // The index is captured by value because the loop moves on before the probe runs; the
      // vectors are captured by reference and must outlive the run.
      probes.emplace_back([&client, &nodes, &why, i] {
        why[i] = nodes::agent_unanswered(client, nodes::get_node_agent_ip(nodes[i]));
      });
    }
    if (!probes.empty()) exec::run_bounded(NODE_REACH_POOL, std::move(probes));
    // Reading the slots in row order keeps the warnings in id order, whichever probe ended first.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!why[i]) continue;
      // Marking comes before the viewer filter. With nodes 3 and 5 unreached and only 3 told to
      // the viewer, both are marked and one warning is returned.
      mark_node_missed_users(nodes[i].id);
      if (!told || told->contains(nodes[i].id)) warnings.push_back(warning(nodes[i], *why[i]));
    }
  } catch (const std::exception& e) {
    log::error("Could not tell which nodes the change reached: {}", e.what());
  }
  return warnings;
}

std::set<int64_t> nodes_missed_since(db::Database& db, double since) {
  std::set<int64_t> ids;
  const std::vector<std::string> missed = nodes::addresses_missed_since(since);
  if (missed.empty()) return ids;
  const std::set<std::string> addresses(missed.begin(), missed.end());
  try {
    db::UnitOfWork uow(db);
    for (const core::Node& node : core::nodes().select(uow, "ORDER BY id")) {
      // Misses are recorded by address, so each row's agent address is computed and compared to
      // get back to ids.
      if (addresses.contains(nodes::get_node_agent_ip(node))) ids.insert(node.id);
    }
  } catch (const std::exception& e) {
    log::error("Could not tell which nodes the change reached: {}", e.what());
  }
  return ids;
}

std::vector<std::string> unreached_node_warnings(db::Database& db, httpclient::Client& client,
                                                 const std::vector<std::string>& usernames,
                                                 const NodeViewer& viewer) {
  std::set<int64_t> ids;
  // Returns early so that the query is not built with an empty IN list.
  if (usernames.empty()) return {};
  try {
    db::Params params;
    std::string names = db::in_list("n", usernames, params);
    db::UnitOfWork uow(db);
    for (const core::User& user :
         core::users().select(uow, "WHERE username IN (" + names + ")", params)) {
      if (!is_user_active(user)) continue;
      // The set merges nodes shared by several users, so each is asked once.
      for (int64_t id : nodes::parse_allowed_node_ids(user.allowed_nodes)) ids.insert(id);
    }
  } catch (const std::exception& e) {
    log::error("Could not tell which nodes the change reached: {}", e.what());
    return {};
  }
  return unreached_node_warnings(db, client, ids, viewer);
}

void add_unreached_node_warnings(db::Database& db, httpclient::Client& client,
                                 const core::User& user, std::vector<std::string>& warnings,
                                 std::optional<double> since, const NodeViewer& viewer) {
  std::set<int64_t> ids = nodes::parse_allowed_node_ids(user.allowed_nodes);
  // With allowed nodes 1 and 2 and missed nodes 2 and 5, the ids become 1, 2 and 5.
  if (since) ids.merge(nodes_missed_since(db, *since));
  for (std::string& warning : unreached_node_warnings(db, client, ids, viewer)) {
    warnings.push_back(std::move(warning));
  }
}

}  // namespace tarvo::users
