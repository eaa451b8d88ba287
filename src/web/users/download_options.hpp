#pragma once
// GET /get_download_options/<username> (signed in): every way one user can connect, for the
// panel's download dialog, computed afresh. Reading provisions the user's missing WireGuard and
// sing-box credentials and commits them; the first read may make and save the default L2TP key.
#include <string>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// 403 {"success": false, "message": "Permission denied"} for a session that is neither the main
// admin nor a sub-admin; 404 "User not found or permission denied" for a name no user has
// (exactly) and for a user the sub-admin does not own. Else {success, username, groups (the
// OpenVPN download groups), l2tp {enabled, username, password, psk, servers}, cisco {enabled,
// username, password, servers}, wireguard {enabled, display_name, servers with download_url},
// wg_instances [{name, display_name, enabled, servers with download_url}] in the order of
// allowed_wg_instances (active instances whose credentials could be made; "wg1" is the
// wireguard member), singbox [{tag, display_name, type, servers with share_link}] in the order
// of allowed_singbox_inbounds (active inbounds, only with enable_singbox), subscription_url
// ("" when it cannot be made), download_token (the user's subscription token, for the profile
// download links)}. L2TP and Cisco servers are listed only when their switch is on.
// A permission list that is not a JSON list, and other failures, end in the server's 500.
http::Response get_download_options(http::Request& request, db::Database& db,
                                    const std::string& secret_key,
                                    const std::string& server_ip_probe_address);

}  // namespace tarvo::web
