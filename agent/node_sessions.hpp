#pragma once
// The node's live sessions for its status reply, read by the same session readers that the panel
// runs on the main server (OpenVPN consoles, L2TP, ocserv, wg1 and the extra WireGuard
// instances, sing-box), and the per-user counts made from them. The readers' records are passed
// on as they make them; the panel sets server_id and source of a node's records itself.
#include <map>
#include <string>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::agent {

// Every live session record of the node: the OpenVPN clients of every console of
// `openvpn_consoles` (port -> label, node_openvpn_consoles()), the L2TP and Cisco sessions,
// every wg1 peer of a user (with is_active), the active peers of the extra instances and the
// sing-box connections. The peers' users are those of the owner lines of the interfaces'
// configuration files. The readers run side by side, so the reply waits for the slowest of them
// only. Never throws: a reader that fails adds nothing.
std::vector<pyjson::Json> node_sessions(const std::map<int, std::string>& openvpn_consoles);

// The sing-box records of the node's server, from its own configuration file and Clash API;
// none when either cannot be used.
std::vector<pyjson::Json> node_singbox_sessions();

// The key under which a record is counted, as the panel's connection views read it:
// "<port>/<proto>" of the record's OpenVPN console (`openvpn_labels`: console port -> label,
// "OpenVPN" for a console it does not name), "L2TP/IPsec", "Cisco AnyConnect", "WireGuard" for
// wg1, "WireGuard (<instance>)", "sing-box:<inbound tag>" ("sing-box" without one); any other
// record its protocol text.
std::string session_status_label(const pyjson::Json& record,
                                 const std::map<int, std::string>& openvpn_labels);

// The per-user counts of the records that are live connections (a usage_only record is none, nor
// a record whose is_active is false):
//   aggregated  user -> {"active", "bytes_received", "bytes_sent"}
//   detailed    user -> label -> {"active", "bytes_received", "bytes_sent"}
// in the order the users and labels first appear. A user without a live connection is absent.
struct SessionCounts {
  pyjson::Json aggregated = pyjson::Json::object();
  pyjson::Json detailed = pyjson::Json::object();
};
SessionCounts count_sessions(const std::vector<pyjson::Json>& records,
                             const std::map<int, std::string>& openvpn_labels);

}  // namespace tarvo::agent
