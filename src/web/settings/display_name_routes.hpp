#pragma once
// The display names the main admin gives the main server's OpenVPN configuration, an extra
// OpenVPN port and the primary WireGuard interface wg1, as users see them in server lists and
// downloads. Each route takes a JSON object body {display_name}, trims the name and stores it;
// an empty name clears the first two (null) and resets wg1's to "WireGuard Default".
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

inline constexpr const char* DEFAULT_WG1_DISPLAY_NAME = "WireGuard Default";
// The width of the display-name columns, in characters.
inline constexpr std::size_t DISPLAY_NAME_COLUMN = 100;

// Refusals common to the three routes, all 400 with nothing changed: a body that is not a
// JSON object ("Invalid JSON body."), a display_name of the wrong type ("display_name must be
// text.", main and port routes), and for the port and wg1 routes a name longer than its column
// ("display_name is too long").

// POST (behind main_admin_required): main_openvpn_display_name saved; 200 "Main OpenVPN display
// name updated.".
http::Response update_main_openvpn_display_name(http::Request& request);
// POST (behind main_admin_required), view argument port_id: the PortProtocol row's display_name
// committed; 404 "Port not found." for no row (after the body's checks); 200 "Display name
// updated.".
http::Response update_port_display_name(http::Request& request, db::Database& db);
// POST (behind main_admin_required): a falsy body counts as {}; a falsy display_name as "", any
// other value by its str() text. wg1_display_name saved, then copied to the wg1 row when there
// is one; 200 "WireGuard (wg1) display name updated.".
http::Response update_wg1_display_name(http::Request& request, db::Database& db);

}  // namespace tarvo::web
