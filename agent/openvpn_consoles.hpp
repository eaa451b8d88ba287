#pragma once
// The OpenVPN instances of the node, found through their server configuration files: the main
// instance's console on 7505 and the console that each file's "management" line names, each
// with the label under which the node's status counts its sessions.
#include <map>
#include <string>
#include <string_view>

namespace tarvo::agent {

// The folder of the server configuration files ("*.conf"; the ccd folder inside is not one).
inline constexpr const char* OPENVPN_SERVER_DIR = "/etc/openvpn/server";
// The label of an instance whose file names no public port or protocol.
inline constexpr const char* OPENVPN_PLAIN_LABEL = "OpenVPN";

// What one configuration text tells: the console port of its last "management <host> <port>"
// line (0 when none is valid), and "<port>/<udp|tcp>" from its "port" and "proto" lines
// ("proto udp6" and "proto tcp-server" count as udp and tcp), or OPENVPN_PLAIN_LABEL when
// either is missing. Comment lines ("#", ";") are passed over.
struct OpenvpnInstanceInfo {
  int management_port = 0;
  std::string label = OPENVPN_PLAIN_LABEL;
};
OpenvpnInstanceInfo openvpn_instance_info(std::string_view config_text);

// Console port -> label: 7505 (OPENVPN_PLAIN_LABEL unless a file gives its label) and the port of
// every file of OPENVPN_SERVER_DIR that names one. A file or folder that cannot be read is
// logged and passed over.
std::map<int, std::string> node_openvpn_consoles();

}  // namespace tarvo::agent
