#pragma once
// The sing-box commands of the panel. They change the users of one inbound of the node's sing-box
// configuration file, or close the live connections of one user through the sing-box server's
// Clash-compatible API. Every value is checked before use; a command that cannot be carried out
// fails as a whole ({"success": false, "message": <why>}).
//
//   {"command": "singbox_user_action", "username": <text>, "inbound_tag": <text>,
//    "credential": <text, for "add">, "action": "add" | "update" | "delete",
//    "flow": <text or null, optional>}
//       "add" (and "update", its synonym) replaces every entry of that name in the inbound's
//       "users" by one fresh entry, appended at the end: "name" plus "uuid" on vless and vmess
//       inbounds (vless adds "flow" when it is not empty), "name" plus "password" on every other
//       type. "delete" removes every entry of that name.
//   {"command": "singbox_sync_inbound_users", "inbound_tag": <text>, "users": [<object>...]}
//       The inbound's "users" becomes the list as sent; an empty list empties it.
//   {"command": "singbox_kill_user", "username": <text>}
//       Closes every live connection of the user; the reply's "closed" counts those closed.
//
// The file is /etc/tarvo-singbox/config.json. Member order, non-ASCII text and number texts of
// the file survive a change, and the file is written (atomically, keeping its mode) only when
// the inbound's set of users changed; then `systemctl reload tarvo-singbox` makes the server
// run it. A file that cannot be parsed is never overwritten, and a tag the file does not hold
// fails the command with "Inbound <tag> not found".
#include "agent/commands.hpp"
#include "agent/singbox_node_config.hpp"

namespace tarvo::agent {

// Where the Clash-compatible API listens when the file names no external_controller.
inline constexpr const char* SINGBOX_AGENT_DEFAULT_CONTROLLER = "127.0.0.1:9190";
// Registers the three commands above and the inbound commands (singbox_inbound_commands.hpp).
void add_singbox_commands(CommandRegistry& registry);

// The node's configuration file as a document ({} when there is none). Throws CommandFailed when
// it cannot be read or parsed.
pyjson::Json singbox_node_config();
// The reply of GET /connections of the Clash API that the configuration names (an object whose
// "connections" is a list or null). Throws CommandFailed when the API is not on a loopback
// address, cannot be reached, or gives no such reply.
pyjson::Json singbox_node_connections(const pyjson::Json& config);

}  // namespace tarvo::agent
