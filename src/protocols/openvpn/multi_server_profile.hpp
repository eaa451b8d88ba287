#pragma once
// The combined OpenVPN profile of every server selected for multi-server profiles.
#include <string>
#include <utility>

#include "db/database.hpp"

namespace tarvo::openvpn {

// The profile text and its download name ("<username>_multi_server.ovpn"). Refusals end the
// request with http::HttpError: no user of that name 404; the feature switched off 403
// "Multi-server feature is not enabled."; no stored profile 404 "Base OVPN file not found!"; no
// usable server selected 400 "No valid servers were selected for this configuration.".
std::pair<std::string, std::string> generate_multi_ovpn_content(db::UnitOfWork& uow,
                                                                const std::string& username);

}  // namespace tarvo::openvpn
