#pragma once
// One user's combined OpenVPN profile over every server chosen for multi-server profiles: the
// user's stored profile without its remote and proto lines, one <connection> block per chosen
// server and a remote-random line, so the client picks among them.
#include <string>
#include <utility>

#include "db/database.hpp"

namespace tarvo::openvpn {

// The profile text and its download name (<username>_multi_server.ovpn). Writes nothing.
// Refusals end the request with http::HttpError, checked in this order: no user of that name
// (404, no description); multi-server profiles switched off in the settings (403 "Multi-server
// feature is not enabled."); no stored profile (404 "Base OVPN file not found!"); no chosen
// server that resolves to an endpoint (400 "No valid servers were selected for this
// configuration.").
std::pair<std::string, std::string> generate_multi_ovpn_content(db::UnitOfWork& uow,
                                                                const std::string& username);

}  // namespace tarvo::openvpn
