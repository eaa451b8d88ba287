#pragma once
// The OpenVPN clients connected to the main server's instances (port 7505 and every extra
// instance assigned to "main"), as session records read from the consoles' "status 2" texts.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::openvpn {

// One record (openvpn_client_record) per client line of the local consoles on the given ports,
// in ascending port order and the order of their lines (the node agent knows its consoles
// without a database). A console that cannot be read adds nothing. Never throws.
std::vector<pyjson::Json> openvpn_sessions_of_ports(const std::set<int>& ports);

// One client line as read, before it is made a record.
struct OpenvpnClient {
  std::string username;
  std::string real_ip;  // also the record's ip
  std::string v_ip;
  int64_t bytes_received = 0;
  int64_t bytes_sent = 0;
  pyjson::Json connected_at;  // a number
  pyjson::Json session_id;    // an integer, or null
  int port = 0;               // the console's, also mgmt_port and management_port
};
// The record of a client. Keys, in order: username, server_id, protocol, ip, real_ip, v_ip,
// bytes_received, bytes_sent, connected_at, session_id, mgmt_port, management_port, source.
pyjson::Json openvpn_client_record(const OpenvpnClient& client);

// The clients of every console of the main server (port 7505 and the extra instances), in the
// order of the consoles (ascending port) and of their lines. A database failure gives an empty
// list (no console is read); a console that cannot be read adds nothing. Never throws.
std::vector<OpenvpnClient> get_local_openvpn_clients(db::Database& db);
// The same for the local consoles on the given ports.
std::vector<OpenvpnClient> openvpn_clients_of_ports(const std::set<int>& ports);
// The clients of one console's status text: one per line that begins with "CLIENT_LIST", has
// at least 9 fields and a non-blank common name. `now` is the connection time of a line
// without one.
std::vector<OpenvpnClient> parse_openvpn_clients(std::string_view status, int port, double now);

}  // namespace tarvo::openvpn
