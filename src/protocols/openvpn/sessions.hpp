#pragma once
// The OpenVPN clients connected to the main server's instances (port 7505 and every extra
// instance assigned to "main"), as session records read from the consoles' "status 2" texts.
#include <set>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::openvpn {

// One record per client line of every console, in the order of the consoles (ascending port)
// and of their lines. A database failure gives an empty list (no console is read); a console
// that cannot be read adds nothing. Never throws.
std::vector<pyjson::Json> get_local_openvpn_sessions(db::Database& db);

// The same for the local consoles on the given ports, in ascending order (the node agent knows
// its consoles without a database).
std::vector<pyjson::Json> openvpn_sessions_of_ports(const std::set<int>& ports);

// The records of one console's status text: one per line that begins with "CLIENT_LIST", has
// at least 9 fields and a non-blank common name. Keys, in order: username, server_id,
// protocol, ip, real_ip, v_ip, bytes_received, bytes_sent, connected_at, session_id,
// mgmt_port, management_port, source. `now` is the connection time of a line without one.
std::vector<pyjson::Json> parse_openvpn_status(std::string_view status, int port, double now);

}  // namespace tarvo::openvpn
