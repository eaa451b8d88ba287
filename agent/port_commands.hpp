#pragma once
// The panel's port commands, sent bare ({"command": ..., "port": ...} to the root path) when a
// node's ports are edited. The port is a JSON integer or a text int() reads, from 1 to 65535;
// anything else fails the command before a file is touched. Files are replaced atomically,
// keeping their mode; a missing file fails the command.
//
//   {"command": "update_cisco_port", "port": <port>}
//       The tcp-port and udp-port lines of /etc/ocserv/ocserv.conf (each added at the end when
//       missing), then `systemctl restart ocserv`.
//   {"command": "update_openvpn_port", "port": <port>}
//       The port line of /etc/openvpn/server/server.conf (with the explicit-exit-notify rule of
//       the main server's change), then `systemctl restart openvpn-server@server.service`.
//   {"command": "update_wg1_port", "port": <port>}
//       The ListenPort line of /etc/wireguard/wg1.conf and wg1_base.conf (whichever exist), the
//       UDP port opened in the firewall, then `systemctl restart wg-quick@wg1`.
//   {"command": "wg_instance_update_port", "instance": "wg2", "port": <port>}
//       The ListenPort line of /etc/wireguard/<iface>.conf and <iface>_base.conf (whichever
//       exist), then `wg set <iface> listen-port <port>` when the interface runs (`wg show
//       <iface>` succeeds), else `systemctl restart wg-quick@<iface>`. The name follows
//       wg_iface_ok().
#include <string>
#include <string_view>

#include "agent/commands.hpp"

namespace tarvo::agent {

inline constexpr const char* OCSERV_CONF = "/etc/ocserv/ocserv.conf";
inline constexpr double PORT_RESTART_TIMEOUT = 60;

// The ocserv configuration text with its tcp-port and udp-port lines set to the port.
std::string ocserv_conf_with_port(std::string_view text, int port);

// Registers the four commands above.
void add_port_commands(CommandRegistry& registry);

}  // namespace tarvo::agent
