#pragma once
// One user's L2TP, Cisco and wg1 credentials carried to the node agents: an addition, a change
// or a removal, as one ordered batch (l2tp_single_action, cisco_single_action, wg1_peer_action)
// sent alike to every chosen online node, at most 10 nodes at a time. The caller never learns
// what a node did with it.
//
// Per-user node agent commands all start with {"command", "username"}; node_user_command is the
// one place that puts a user name into such a command, and it refuses names that are not safe
// user names.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::users {

inline constexpr std::size_t CREDENTIAL_PUSH_POOL = 10;

// {"command": command, "username": username}, further keys to be added by the caller. Throws
// UnsafeUsername (users/openvpn_client.hpp) for a name that core::is_safe_username refuses.
pyjson::Json node_user_command(const std::string& command, const std::string& username);

// The batch for one user, in its order, each command only when its rule asks for it; an empty
// list when there is nothing to send.
pyjson::Json credential_commands(const std::string& username,
                                 const std::optional<std::string>& l2tp_pass,
                                 const std::optional<std::string>& cisco_pass,
                                 const std::string& action,
                                 const std::optional<std::string>& wg1_public_key,
                                 const std::optional<std::string>& wg1_ip,
                                 const std::optional<std::string>& wg_action);

// Nodes: the given ids (negative ids are skipped), else the user's allowed_nodes, else (for
// "delete") every node; only online nodes with an agent address, the nodes that are not online
// being owed the change (nodes/absent_nodes). Never throws: a failure is
// written as "Error syncing credentials to nodes: <e>" to standard error (not the panel log).
// The batch, which holds passwords and keys, is never logged.
void sync_single_credential_to_nodes(
    db::Database& db, httpclient::Client& node_session, const std::string& username,
    const std::optional<std::string>& l2tp_pass, const std::optional<std::string>& cisco_pass,
    const std::string& action,
    const std::optional<std::vector<int64_t>>& target_node_ids = std::nullopt,
    const std::optional<std::string>& wg1_public_key = std::nullopt,
    const std::optional<std::string>& wg1_ip = std::nullopt,
    const std::optional<std::string>& wg_action = std::nullopt);

}  // namespace tarvo::users
