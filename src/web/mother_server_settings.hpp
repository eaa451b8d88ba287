#pragma once
// The main server's settings saved in one JSON request: the endpoint host that its OpenVPN
// clients connect to, whether it is offered in the users' server lists, and its display name.
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

inline constexpr const char* TUNNEL_IP_EMPTY_MESSAGE = "Tunnel IP/Domain cannot be empty.";
inline constexpr const char* MOTHER_SETTINGS_UPDATED_MESSAGE =
    "Mother server settings updated successfully.";

// POST JSON (behind main_admin_required). tunnel_ip must be truthy text that, trimmed, is a host
// of ASCII letters, digits, dots and hyphens: 400 "Tunnel IP/Domain cannot be empty." for a
// falsy or blank value, else 400 with the endpoint host's refusal (web/host_text_checks.hpp),
// nothing changed. Then show_main_config (true when absent) and mother_ovpn_name ("Main
// Server" when absent) are saved as sent to show_mother_main_config and mother_ovpn_name, and
// the endpoint is pointed at the trimmed host (openvpn::point_endpoint_at). 200 {success: true,
// message}; any failure of the body or of a step (nothing undone: the settings stay saved) is
// logged as "Error updating mother server settings: <e>" and answered 500 {success: false,
// message: <e>}.
http::Response update_mother_server_settings(http::Request& request);

}  // namespace tarvo::web
