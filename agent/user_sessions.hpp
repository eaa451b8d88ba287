#pragma once
// Ending the live sessions of one user on this node, each step on its own and best effort (a
// failing step is logged and the next one runs). The user name must already be checked.
#include <functional>
#include <string>

#include "agent/commands.hpp"

namespace tarvo::agent {

// The node's main OpenVPN management console.
inline constexpr int AGENT_OPENVPN_MGMT_PORT = 7505;
// Time limit of the kill -9 and occtl runs of one session, in seconds.
inline constexpr double AGENT_SESSION_KILL_TIMEOUT = 5;

// Every session of the user: "kill <name>" on the OpenVPN console, `occtl disconnect user`, the
// L2TP sessions killed (and the user's lines taken out of the active-users file) and the user's
// wg1 peers reset. The number of steps that ended something (or, for occtl, ran).
int end_user_sessions(const std::string& username);

// Registers "kill":
//   {"command": "kill", "username": <name>}
//       every session of the user, as end_user_sessions() does.
//   {"command": "kill", "username": <name>, "protocol": <label>, "instance": <wg interface>,
//    "session_id": <id>, "mgmt_port": <port>}
//       one session, when "protocol" is non-empty text or "session_id" is set: by the label
//       (upper-cased), "client-kill <id> HALT" on the OpenVPN console at mgmt_port, `kill -9
//       <pid>` of the session's pppd (only a pid that a live ppp interface's pid file names),
//       `occtl disconnect id <id>`, or a reset of the WireGuard peer with that key (else the user's
//       peers) on the instance (wg1 when none). An OpenVPN console that knows no client of that
//       id means the session has ended already: nothing more is done. When the direct step is
//       not possible or fails otherwise, the user's sessions of that protocol are ended by name
//       (OpenVPN: all of them, as above; sing-box: through "singbox_kill_user" of `registry`).
//       WireGuard has no fallback.
void add_kill_command(CommandRegistry& registry);

}  // namespace tarvo::agent
