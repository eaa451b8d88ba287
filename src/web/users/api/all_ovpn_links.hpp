#pragma once
// GET /api/v1/users/<username>/all_ovpn_links (API key): everything an automation client needs
// to hand one user its connections, in one reply: OpenVPN profile links, L2TP and Cisco
// credentials with their servers, the wg1 credentials and one entry per reachable server (download
// link, file name, whole client configuration), the same per extra WireGuard instance, and the
// sing-box inbounds with one share link per server.
//
// The reply carries passwords, the pre-shared key, private keys and share links: it goes only to
// the main admin's keys and to the keys of the user's own sub-admin, and is never logged.
// Reading provisions the user's missing wg1, instance and sing-box credentials and commits them.
#include <string>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// 404 {"success": false, "message": "User not found or permission denied"} for a name no user
// has (exactly) and for a user outside a sub-admin key's own. Else 200 {success, username,
// download_links, l2tp_config, cisco_config, wireguard_config, wireguard_instances,
// singbox_inbounds}. The OpenVPN links are absolute, on the request's scheme and Host, and carry
// the user's token (?token=); the WireGuard links carry it in their path. A configuration text
// that fails is logged and left empty; a permission list that is not JSON, and other failures,
// end in the server's 500 (credentials committed before stay).
http::Response api_get_all_ovpn_links(http::Request& request, db::Database& db,
                                      const std::string& secret_key,
                                      const std::string& server_ip_probe_address);

}  // namespace tarvo::web
