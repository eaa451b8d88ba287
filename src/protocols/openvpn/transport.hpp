#pragma once
// The transport (udp or tcp) of the main OpenVPN server: read from the first proto line of
// server.conf, and switched by rewriting server.conf, client-common.txt and every stored client
// profile before the unit is restarted. Only these files hold it.
#include <string>
#include <string_view>
#include <utility>

namespace tarvo::openvpn {

inline constexpr const char* DEFAULT_TRANSPORT = "udp";
inline constexpr const char* TRANSPORT_UPDATED_MESSAGE = "OpenVPN protocol updated successfully";

// The second word of the first line of server.conf that begins (after white space) with
// "proto ", as written (tcp-server, UDP); "udp" when there is none, and also when the file
// cannot be read or is not UTF-8 text (then "Error reading OpenVPN protocol: <e>" is printed).
// Never throws.
std::string get_current_protocol();

// (ok, message). `new_protocol` lower-cased must be udp or tcp ("Protocol must be either UDP or
// TCP" otherwise). Each file is replaced atomically, keeping its owner and mode, in this order:
// server.conf, client-common.txt, the profiles; then the unit is restarted. The first failure
// ends it ("Failed to restart OpenVPN service: <e>" for a failed restart, "Error updating
// OpenVPN protocol: <e>" for anything else) and nothing is undone. The transport in force is
// not consulted: a switch to it rewrites and restarts all the same.
std::pair<bool, std::string> update_openvpn_protocol(std::string_view new_protocol);

// The server.conf text for a transport: every proto line becomes "proto <transport>"; every
// explicit-exit-notify line becomes the bare directive for udp and goes for tcp; for udp a
// missing one is added on a line of its own at the end.
std::string switch_server_conf_transport(std::string_view text, const std::string& transport);
// A client file's text for a transport: the word after each "proto " at the very start of a
// line (multi-line "^proto \w+") is replaced; the rest of the line stays (tcp-client ->
// udp-client).
std::string switch_client_transport(std::string_view text, const std::string& transport);

}  // namespace tarvo::openvpn
