#pragma once
// The main server's revocation list and certificate database, taken over by the node so that the
// node's OpenVPN servers refuse the certificates revoked there:
//
//   {"command": "sync_revocation", "crl_pem_b64": <Base64>, "index_txt_b64": <Base64>,
//    "restart_mode": "all" | "revoked" | "none"}
//       crl.pem and index.txt of the easy-rsa PKI replaced atomically (each keeps its mode; a
//       new one gets 0644 and 0600), the servers' copy of the list (/etc/openvpn/server/crl.pem)
//       too where the node has one; then, for "all", every OpenVPN unit of the node
//       (openvpn-server@<name> for each <name>.conf of /etc/openvpn/server) restarted. Success
//       only once all of it is done. For "revoked" nothing restarts: the sessions of the names
//       whose certificates the new database revokes and the node's did not are ended on every
//       OpenVPN console of the node, so the other users stay connected. Any other restart_mode
//       restarts nothing.
#include "agent/commands.hpp"

namespace tarvo::agent {

// Time limit of one unit's restart, in seconds.
inline constexpr double OPENVPN_RESTART_TIMEOUT = 120;

void add_revocation_command(CommandRegistry& registry);

}  // namespace tarvo::agent
