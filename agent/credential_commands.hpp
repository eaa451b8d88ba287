#pragma once
// The credential commands of the panel for one user, applied to the node's own files by the same
// writers the main server uses. Names and passwords are checked first; a command that cannot
// be carried out fails as a whole ({"success": false, "message": <why>}).
//
//   {"command": "l2tp_single_action", "username": <name>, "password": <text or null>,
//    "action": "add" | "update" | "delete" | "remove"}
//       The user's entry of /etc/ppp/chap-secrets; "remove" is "delete". "add" and "update"
//       need a password.
//   {"command": "cisco_single_action", ...the same fields}
//       The user's line of /etc/ocserv/ocpasswd; "add" or "update" without a password leaves
//       the user without a line.
//   {"command": "wg1_peer_action", "username": <name>, "public_key": <key>,
//    "allowed_ips": <list or null>, "action": "add" | "update" | "delete" | "remove",
//    "reset_first": <bool, optional>}
//       "add" and "update" put the user's wg1 peer in (see wg_put_user_peer()); "delete" and
//       "remove" take out the peer with that key and every other peer of the user.
#include "agent/commands.hpp"

namespace tarvo::agent {

// Registers the three commands above.
void add_credential_commands(CommandRegistry& registry);

}  // namespace tarvo::agent
