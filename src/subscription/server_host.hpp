#pragma once
// The main server's public host as client lists name it: the panel domain of the OpenVPN
// client template, else this server's outbound IPv4 address.
#include <string>

namespace tarvo::subscription {

// This server's outbound IPv4 address: the local address of a UDP socket "connected" to port 80
// of `probe_address` (an IPv4 literal; connecting a UDP socket sends nothing). On any failure
// prints "Error detecting server IP: <e>" and returns "127.0.0.1". Never throws.
std::string get_current_server_ip(const std::string& probe_address);

// get_current_domain(), or get_current_server_ip(probe_address) when the domain is empty,
// blank or "localhost". A domain that passes is used as it is.
std::string main_server_host(const std::string& probe_address);

}  // namespace tarvo::subscription
