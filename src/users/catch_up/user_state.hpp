#pragma once
// One user's whole state on one node, as the agent commands that make it so, from the user's row
// as it is now (or from its deletion, when no row is left): what a node that missed changes of
// the user gets, whatever those changes were, so that it ends as the row says, secrets included.
//
// A user in service (no disable at all, not expired) and allowed on the node gets, per protocol:
// OpenVPN on: its profile pointed at the node (when one is stored), its per-client file and an
// enable; off: the per-client file removed. L2TP and Cisco on with a password: the line with that
// password; off: the line removed and the protocol's sessions ended. wg1 valid for WireGuard with
// a key and an address: the peer of that key and address (the user's other keys dropped, the peer
// not made anew); else the user's peers removed. Each extra WireGuard instance and sing-box
// inbound the node hosts: the peer or entry when the user may use it there, else its removal.
// A user out of service on the node it is allowed on is disabled there as a disable does it; one
// deleted, or not allowed on the node, is removed from the node completely.
#include <set>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"

namespace tarvo::users {

// What the node hosts besides its own services, read once for a run over many users.
struct NodeStateContext {
  core::Node node;
  timeutil::DateTime now;
  std::vector<core::SingboxInbound> inbounds;  // the active inbounds hosted on the node
  std::vector<std::string> wg_instances;       // the active extra instances hosted on the node
};

// Reads what the node hosts. Database errors reach the caller.
NodeStateContext node_state_context(db::Database& db, const core::Node& node);

// The commands for the user named `username` (its row, or nothing once it is deleted). The
// sing-box and extra WireGuard parts are sent only when `kinds` (the commands the node missed)
// name such commands. Throws UnsafeUsername for a name the nodes cannot take, and what reading
// the user's stored profile or per-client file throws.
pyjson::Json user_state_commands(const NodeStateContext& context, const std::string& username,
                                 const std::optional<core::User>& row,
                                 const std::set<std::string>& kinds);

}  // namespace tarvo::users
