#pragma once
// One user's combined OpenVPN profile over several endpoints: the user's stored profile without
// its remote and proto lines, a remote-random line and one <connection> block per endpoint, so
// that the client tries them in a random order. The endpoints are the tunnels of the user's
// reseller when it has any (multi_server_candidates.hpp), else the main admin's selection
// (settings multi_server_config.selected_servers).
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "protocols/openvpn/multi_server_candidates.hpp"

namespace tarvo::openvpn {

// The profile text and its download name (<username>_multi_server.ovpn). Writes nothing but
// what the main server's domain look-up pins in server.conf. Refusals end the request with
// http::HttpError, checked in this order: no user of that name (404, no description);
// multi_server_config.enabled not set (403 "Multi-server feature is not enabled."); no stored
// profile (404 "Base OVPN file not found!"); no endpoint at all (400 "No valid servers were
// selected for this configuration."). A malformed selection id (see selected_endpoint) and a
// multi_server_config that is no object throw as unexpected errors.
std::pair<std::string, std::string> generate_multi_ovpn_content(db::UnitOfWork& uow,
                                                                const std::string& username);

// The stored profile's text with the endpoints in place of its remote and proto lines (lines
// whose text, stripped, begins with "remote " or "proto "; line ends read as line feeds): the
// kept lines up to the first one that begins (stripped) with <ca>, <cert> or <key>, then
// "remote-random" and the blocks, then that line and the rest; without such a line, every kept
// line, an empty line end, "remote-random" and the blocks. A block is "<connection>",
// "  remote <address> <port>", "  proto <protocol>" (tcp written tcp-client) and
// "</connection>".
std::string combined_profile_text(std::string_view stored,
                                  const std::vector<MultiServerEndpoint>& endpoints);

}  // namespace tarvo::openvpn
