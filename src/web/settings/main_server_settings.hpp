#pragma once
// The main server's own presentation: whether its configurations are offered to users
// (show_mother_main_config), its display name (mother_ovpn_name), the custom admin path as the
// settings hold it, the switch of its OpenVPN transport, and the endpoint host saved with the
// first two. Every change is the main admin's alone; only /get_show_master_ovpn, which users'
// subscription pages read, is open.
#include <optional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

inline constexpr const char* DEFAULT_ADMIN_PATH = "admin-panel";
inline constexpr const char* MOTHER_NAME_UPDATED_MESSAGE = "Mother OVPN name updated successfully";
inline constexpr const char* TUNNEL_IP_EMPTY_MESSAGE = "Tunnel IP/Domain cannot be empty.";
inline constexpr const char* MOTHER_SETTINGS_UPDATED_MESSAGE =
    "Mother server settings updated successfully.";

// 403 {"success": false, "message": "Permission denied"} unless the session is the main
// admin's; nothing when it is.
std::optional<http::Response> refuse_unless_main_admin(http::Request& request);

// GET, open: {show: show_mother_main_config as stored, true when absent}.
http::Response get_show_master_ovpn(http::Request& request);
// POST (behind login_required), main admin only: the body read as JSON whatever its type; its
// `show` (true when absent) stored exactly as sent. 200 {success: true}; any failure (not JSON,
// not an object, a refused save) prints the error to standard error and answers 500 {success:
// false, error}, the settings unchanged.
http::Response set_show_master_ovpn(http::Request& request);
// GET (behind login_required), main admin only: {enabled: custom_admin_path_enabled (false when
// absent), path: custom_admin_path ("admin-panel" when absent)}, both as stored.
http::Response get_admin_path(http::Request& request);
// POST form (behind main_admin_required): mother_ovpn_name stripped (empty when missing) stored
// as it is, the success flashed, and a redirect to the panel's home.
http::Response update_mother_ovpn_name(http::Request& request);
// POST form, main admin only: 401 "Unauthorized" without a signed-in session, 403 "Permission
// denied" for any other role; new_protocol missing, empty or (lower-cased) neither udp nor tcp:
// 400 "Invalid protocol". Otherwise the switch runs within the request: 200 {success: true,
// message} or 400 {success: false, message}. A JSON body is not read.
http::Response update_openvpn_protocol_route(http::Request& request);

// POST JSON (behind main_admin_required). tunnel_ip must be truthy text that, trimmed, is a host
// of ASCII letters, digits, dots and hyphens: 400 "Tunnel IP/Domain cannot be empty." for a
// falsy or blank value, else 400 with the endpoint host's refusal
// (web/request/host_text_checks.hpp), nothing changed. Then show_main_config (true when absent) and
// mother_ovpn_name ("Main Server" when absent) are saved as sent to show_mother_main_config and
// mother_ovpn_name, and the endpoint is pointed at the trimmed host (openvpn::point_endpoint_at).
// 200 {success: true, message}; any failure of the body or of a step (nothing undone: the settings
// stay saved) is logged as "Error updating mother server settings: <e>" and answered 500 {success:
// false, message: <e>}.
http::Response update_mother_server_settings(http::Request& request);

}  // namespace tarvo::web
