#pragma once
// The port of the main OpenVPN server (unit openvpn-server@server.service): read from
// server.conf, and moved by rewriting server.conf, client-common.txt and every stored client
// profile before the unit is restarted.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "protocols/openvpn/main_service.hpp"
#include "protocols/openvpn/paths.hpp"

namespace tarvo::openvpn {

inline constexpr const char* DEFAULT_OPENVPN_PORT = "1194";
inline constexpr int64_t MIN_OPENVPN_PORT = 1024;
inline constexpr int64_t MAX_OPENVPN_PORT = 65535;

// The second word of the first "port " line of server.conf, unchecked; "1194" when there is
// none, and also when the file cannot be read (then "Error reading OpenVPN port: <e>" is
// printed).
std::string get_current_openvpn_port();

// (success, message). Rewrites the port and explicit-exit-notify lines of server.conf, the
// remote lines of client-common.txt and of every *.ovpn profile (host: get_current_domain()),
// then restarts the unit. Nothing is undone after a failure.
std::pair<bool, std::string> update_openvpn_port(int64_t new_port);
// The port as text, read as Python's int() reads it.
std::pair<bool, std::string> update_openvpn_port(std::string_view new_port);

// Where the main server's endpoint is kept, as a refusal of its values names it.
inline constexpr std::string_view MAIN_SERVER_ROW = "the main server";
// Refuses (line_text::FieldRefused) a host or port for the remote lines that would break its line.
void require_remote_host(std::string_view host, std::string_view port = "");

// The server.conf text for a new port (the line walk of the change).
std::string rewrite_server_conf(std::string_view text, int64_t new_port);
// Every match of "remote\s+[\w\.-]+\s+\d+" in a client file replaced by "remote <domain>
// <port>"; host and port are inserted literally, after require_remote_host().
std::string rewrite_remote_lines(std::string_view text, std::string_view domain,
                                 std::string_view port);
std::string rewrite_remote_lines(std::string_view text, const std::string& domain,
                                 int64_t new_port);

}  // namespace tarvo::openvpn
