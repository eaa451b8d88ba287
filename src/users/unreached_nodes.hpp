#pragma once
// Whether an operation on users reached their nodes: each node of theirs that is not online, or
// whose agent does not answer now, told as a warning that names it and why, and marked for its
// catch-up (users/away_nodes), so that it is brought up to date when it answers again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"

namespace tarvo::users {

// Nodes asked at once.
inline constexpr std::size_t NODE_REACH_POOL = 10;

// Whom the warnings are for. The main admin (and the panel's own tasks) is told of every node; a
// sub-admin only of the nodes given to it (those its allowed_servers name; every node when it
// names none, as its users are then offered every server): a node not given to it is never named
// in its reply, nor counted. Such a node is still marked for its catch-up.
struct NodeViewer {
  bool sub_admin = false;
  std::optional<int64_t> sub_admin_id;  // a sub-admin without one is told of no node

  // The viewer of a signed-in session or an API key's identity: role "sub_admin" is a sub-admin.
  static NodeViewer of(const std::string& user_role, std::optional<int64_t> sub_admin_id) {
    return {user_role == "sub_admin", sub_admin_id};
  }
};

// For the nodes of these ids (an id without a node row is passed over), in id order: "Node
// <name> was not reached (<why>); it is brought up to date when it answers again", where <why>
// is what the last check found for a node that is not online (its status when it is being set up
// or removed), else the agent's failure now (the status request of the health check, through
// `client`). Nothing for the nodes that answered, nor for those `viewer` is not given. Never
// throws: a database error is logged and gives no warning.
std::vector<std::string> unreached_node_warnings(db::Database& db, httpclient::Client& client,
                                                 const std::set<int64_t>& node_ids,
                                                 const NodeViewer& viewer = {});

// The nodes whose agents missed a change at `since` or later (a command of the node transport
// that failed or was not sent in its failure cool-down), by id; no database read when none did.
// Never throws: a database error is logged and gives none.
std::set<int64_t> nodes_missed_since(db::Database& db, double since);

// The same for the nodes that these users in service may use (their allowed_nodes).
std::vector<std::string> unreached_node_warnings(db::Database& db, httpclient::Client& client,
                                                 const std::vector<std::string>& usernames,
                                                 const NodeViewer& viewer = {});

// The same for the nodes this user may use, whatever its state (a switch off has to reach them
// as much as a switch on), and for those that missed a command at `since` or later when given
// (the operation's start), added after the `warnings` already there.
void add_unreached_node_warnings(db::Database& db, httpclient::Client& client,
                                 const core::User& user, std::vector<std::string>& warnings,
                                 std::optional<double> since = std::nullopt,
                                 const NodeViewer& viewer = {});

}  // namespace tarvo::users
