#pragma once
// One user's OpenVPN state on the nodes, brought in line with one action: "add" or "enable"
// uploads the user's profile (pointed at the node) and per-client file and enables the user;
// "disable" disables, kills and drops the per-client file; "delete" also removes the user from
// the node. On a node the user may not use, "add" and "enable" are carried out as "delete".
// Each node gets its whole batch in one request to its agent, straight through the shared node
// client (under the transport's failure cool-down, like every agent call); at most 20 nodes at
// once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/httpclient.hpp"
#include "core/model/servers.hpp"
#include "db/database.hpp"

namespace tarvo::users {

inline constexpr std::size_t USER_NODE_SYNC_POOL = 20;

// The node ids of an allowed_nodes text taken strictly: the comma-separated pieces made only of
// decimal digits, untrimmed (a piece with a blank counts for nothing).
std::set<int64_t> strict_allowed_node_ids(const std::optional<std::string>& allowed_nodes);

// The profile as a node serves it: every "proto <word>" line start takes the node's protocol,
// every "remote <host> <port>" line start the node's wg_ip (else its address) and OpenVPN port.
std::string node_profile_text(std::string_view profile, const core::Node& node);

// With `node`, that node alone (whatever its status, unless "deleting"); without, every online
// node with an agent address, the nodes that are not online being owed the change
// (nodes/absent_nodes). False, sending nothing, when the user has no row or the name is
// not a safe user name (logged); true once every node was served, whatever happened there
// ("Partial sync failure ..." warnings, "Sync connection error ..." errors). A database error
// while choosing the nodes reaches the caller.
bool sync_user_to_nodes(db::Database& db, httpclient::Client& node_session,
                        const std::string& username, const std::string& action = "add",
                        const std::optional<core::Node>& node = std::nullopt);

}  // namespace tarvo::users
