#pragma once
// Closing live connections of the main server's sing-box server through its Clash-compatible
// API: every connection of one panel user, or only those that come from one client address.
// Connections are found in the shared connection snapshot (up to 2 s old) and attributed to
// users by the rules of singbox_snapshot.hpp. Nothing here blocks addresses, logs or throws.
#include <string>
#include <string_view>

#include "base/pyjson.hpp"

namespace tarvo::singbox {

// The number of close requests (DELETE /connections/<id>) that sing-box answered with 2xx for
// the connections of `username`. 0 when the configuration, the snapshot or its walk fails, also
// when some requests were already sent. A failing close request is skipped and not counted; a
// connection without an id is never sent.
int disconnect_singbox_user_local(std::string_view username);

// The same for the user's connections whose metadata "sourceIP" equals `source_ip` exactly
// (without a port suffix: "192.0.2.7:51234" and "[2001:db8::1]:443" lose their ports, a bare
// IPv6 address is kept whole). An empty address closes all the user's connections.
int disconnect_singbox_connections_by_ip(std::string_view username, std::string_view source_ip);

// The address part of a client address that may carry a port.
std::string singbox_strip_port(std::string_view address);

// The close request path of a connection id: "/connections/" and the id as one
// percent-encoded path segment.
std::string singbox_connection_path(std::string_view id);

}  // namespace tarvo::singbox
