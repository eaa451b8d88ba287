#pragma once
// The edits that bring a node's OpenVPN server.conf in line with what the panel expects of every
// node: listen address 0.0.0.0, the node's port and protocol, the management interface on
// 127.0.0.1 port 7505 (one line, last), the per-client configuration folder with exclusive client
// configurations, the status file in version 2, duplicate common names, and explicit-exit-notify
// for UDP only. One shell command line each, run on the node one SSH call at a time.
//
// The stored port and protocol reach the node inside a sed replacement: escaped for it (\, /, &
// and new line) and the whole sed expression shell-quoted, so a stored value is only ever text
// in the file; a port number and "udp" or "tcp" give the plain commands. A value that would break
// its line of server.conf is refused (line_text::FieldRefused, naming the node and the field)
// before any command is made.
#include <string>
#include <string_view>
#include <vector>

#include "core/model/servers.hpp"

namespace tarvo::nodes {

inline constexpr const char* NODE_SERVER_CONF = "/etc/openvpn/server/server.conf";

// `value` as literal text of a sed s-command's replacement (delimiter '/').
std::string sed_replacement_text(std::string_view value);

// The patch of the server.conf route: ten commands, then an eleventh by the protocol in lower
// case: "tcp" removes every explicit-exit-notify line, "udp" appends a bare one unless it is
// there, any other protocol has none. The protocol is written as stored.
std::vector<std::string> server_conf_updates(const core::Node& node);

// The same after a configuration copy: always eleven commands, the UDP one for every protocol but
// "tcp" (empty and unknown ones included).
std::vector<std::string> copied_server_conf_updates(const core::Node& node);

}  // namespace tarvo::nodes
