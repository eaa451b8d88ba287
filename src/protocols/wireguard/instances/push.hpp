#pragma once
// The peers of an extra instance on the nodes that host it (a wireguard_server_association row
// "node_<id>"): whole peer lists (wg_instance_sync_peers, with remove_unknown) and single peer
// actions (wg_instance_peer_action). The instance peers store of the main server is the
// authority; a store that cannot be read is never pushed.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "db/database.hpp"

namespace tarvo::wireguard {

// Nodes served at once by one call.
inline constexpr std::size_t WG_INSTANCE_PUSH_POOL = 10;
// Time limits of a full sync to one node, in seconds.
inline constexpr int WG_INSTANCE_SYNC_TIMEOUT = 60;

using UsernameSet = std::set<std::string>;

// What an agent answered to one command posted to its root path.
struct WgAgentReply {
  int status = 0;                      // 0 when no answer arrived
  std::string error{};                 // the transport's or the parser's failure; "" otherwise
  std::optional<pyjson::Json> body{};  // the body when it is JSON
  // The first element of "results" when the body is an object whose results start with one.
  std::optional<pyjson::Json> first_result() const;
};
// POSTs {"commands": [command]} to http://<address>:7506/ directly (not through the shared
// channel; the transport's failure cool-down holds as for every agent call), allowing `timeout`
// to connect and `timeout` for the reply.
WgAgentReply wg_post_agent_command(httpclient::Client& client, const std::string& address,
                                   const pyjson::Json& command, std::chrono::seconds timeout);

// The peer list of a store for a node: enabled entries with a key and an address, filtered to
// `allowed_usernames` when given, as {username, public_key, allowed_ips} (address as stored).
pyjson::Json wg_instance_peer_list(const pyjson::Json& peers,
                                   const std::optional<UsernameSet>& allowed_usernames);

// Sends the node the instance's whole peer list (remove_unknown true). True only when the agent
// confirmed it; false for a store that cannot be read, an empty address or any failure (an
// error raised on the way is logged).
bool sync_wg_peers_to_node(httpclient::Client& client, const std::string& instance_name,
                           const core::Node& node,
                           const std::optional<UsernameSet>& allowed_usernames = std::nullopt);

// The whole list to every online node that hosts the instance, at most 10 at once; a node with
// an entry in `allowed_usernames_by_node` gets only those users' peers. True when it ran to its
// end (per-node outcomes are not reported); false, logged, when it failed as a whole.
bool sync_all_wg_peers_to_all_nodes(
    db::Database& db, httpclient::Client& client, const std::string& instance_name,
    const std::optional<std::map<int64_t, UsernameSet>>& allowed_usernames_by_node = std::nullopt);

// The wg_instance_peer_action command: allowed_ips trimmed with "/32" added when it has no
// prefix, null when none or empty; public_key null when none.
pyjson::Json wg_instance_peer_action_command(const std::string& instance_name,
                                             const std::string& action, const std::string& username,
                                             const std::optional<std::string>& public_key,
                                             const std::optional<std::string>& allowed_ip);

// One user's peer action to the selected online nodes (all online nodes when no list is given;
// ids are texts of decimal digits, anything else is ignored) that host the instance ("wg1":
// every selected node), through the shared channel, at most 10 at once; returns once every send
// has ended. True whatever the nodes answered; false, logged, when it failed as a whole.
bool sync_wg_instance_peer_action_to_nodes(
    db::Database& db, httpclient::Client& client, const std::string& username,
    const std::string& instance_name, const std::string& action,
    const std::optional<std::string>& public_key = std::nullopt,
    const std::optional<std::string>& allowed_ip = std::nullopt,
    const std::optional<std::vector<std::string>>& target_node_ids = std::nullopt);
// The same with the ids as integers.
bool sync_wg_instance_peer_action_to_nodes(db::Database& db, httpclient::Client& client,
                                           const std::string& username,
                                           const std::string& instance_name,
                                           const std::string& action,
                                           const std::optional<std::string>& public_key,
                                           const std::optional<std::string>& allowed_ip,
                                           const std::vector<int64_t>& target_node_ids);

// The online nodes that host an instance: association rows "node_<id>" of the instance named.
std::vector<core::Node> wg_instance_hosting_nodes(db::UnitOfWork& uow,
                                                  const std::vector<core::Node>& online,
                                                  const std::string& instance_name);

}  // namespace tarvo::wireguard
