#pragma once
// The main admin's wg1 settings: the listen port, applied at once on the main server and on the
// online nodes that follow the default port, and the four values of the wg1 client
// configurations (DNS, MTU, keep-alive, AllowedIPs), which are only stored.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST, JSON or form (behind main_admin_required): port (JSON port or wg1_default_port, then
// the form's), wg1_dns, wg1_mtu, wg1_keepalive, wg1_allowed_ips; each from the first source
// that gives a non-empty value, a body that is not JSON read as empty. 400 "Invalid WireGuard
// port." unless the port is decimal digits, 400 "WireGuard port must be between 1 and 65535."
// and 400 "Invalid AllowedIPs format." come before anything is written. Then the values are
// stored (DNS when not empty, MTU and keep-alive when digits, AllowedIPs cleaned) and the port
// applied; 200 "WireGuard settings saved and applied.", or "Saved. WG1 apply had warnings;
// check logs." when a local step failed. Any other failure (a JSON body that is neither an
// object nor empty, a text field of another type, a refused save) answers 500 {success: false,
// message: the error}.
http::Response save_wg1_settings(http::Request& request, db::Database& db);

}  // namespace tarvo::web
