#pragma once
// The start-up check that keeps the main OpenVPN server's management console on the loopback
// address: every "management ..." line of server.conf must name 127.0.0.1, and a file without
// any such line gets one for 127.0.0.1 port 7505.
#include <string>
#include <string_view>

namespace tarvo::openvpn {

inline constexpr const char* PINNED_MANAGEMENT_LINE = "management 127.0.0.1 7505\n";

// The configuration with every management line that does not contain "127.0.0.1" replaced by
// PINNED_MANAGEMENT_LINE and, when it has no management line at all, "\n" and that line
// appended. A management line is one that, stripped, begins with "management " (so comments
// and "management\t..." are not). Line ends are read as a file read in text mode gives them.
// `changed` tells whether the text differs from what was read.
std::string pin_management_lines(std::string_view text, bool& changed);

// Once per start: rewrites server.conf when pin_management_lines changed it, prints
// "Security enhancement: Main server.conf management port has been secured." and restarts the
// main OpenVPN unit (its result not looked at). A missing file does nothing; any other failure
// is printed as "Could not secure management port in server.conf: <error>" and swallowed.
void secure_server_conf_management_port();

}  // namespace tarvo::openvpn
