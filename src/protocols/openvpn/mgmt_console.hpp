#pragma once
// The status client of the OpenVPN management consoles: the "status 2" text of a console, read
// over a fresh connection each time, one status read per console at a time, with the last good
// text of each console standing in for up to 60 s when the console cannot be read. A console
// that refuses the connection has no daemon behind it, and so no sessions: its stored texts
// are let go and stand in for nothing (a stopped daemon's clients are never served again).
#include <string>

namespace tarvo::openvpn {

// Age (seconds) up to which, inclusive, a stored status text stands in for a failed read.
inline constexpr double MGMT_PORT_STATUS_CACHE_MAX_AGE = 60.0;

// The address of the main server's own consoles: "127.0.0.1".
std::string local_console_host();
// Tests: points the local consoles at another loopback address.
void set_local_console_host(std::string host);

// The live "status 2" text of the console ip_address:port ("" when the console gave none).
// After a connect, send or receive failure (5 s limit on each) a warning is logged and the
// text last read from that console is returned when it is at most 60 s old, else ""; after a
// refused connect, "" and the console's stored texts are dropped.
std::string get_openvpn_status_output(const std::string& ip_address, int port = 7505);
// The same for the local console on `port`.
std::string get_status_from_management_port(int port);

// The live read; when it gives "", the stored text when at most 60 s old, else "". Every text
// returned is stored again with the current time. The first shares its stored text with the
// live read of the same console; the second keeps one of its own under the bare port, beside
// the live read's. A refused connect gives "" from both.
std::string get_openvpn_status_output_cached(const std::string& ip_address, int port = 7505);
std::string get_status_from_management_port_cached(int port);

// Tests: the status texts held are forgotten (a console's lock exists only while it is held or
// waited for).
void reset_mgmt_console_state();

}  // namespace tarvo::openvpn
