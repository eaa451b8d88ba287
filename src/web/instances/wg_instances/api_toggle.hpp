#pragma once
// Switching an extra WireGuard instance off and on: its is_active flag flipped and committed,
// nothing else (no command, no file, no node).
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST /api/v1/wireguard/instances/<int:instance_id>/toggle (main_admin_required) and its twin
// (the main admin's key only, else 403 "Permission denied"): 200 {success: true, message:
// "Instance <name> activated" or "... deactivated", is_active}; 404 "Instance not found"; 400
// "Cannot toggle the default (wg1) instance".
http::Response api_toggle_wg_instance(http::Request& request, db::Database& db);
http::Response api_public_toggle_wg_instance(http::Request& request, db::Database& db);

}  // namespace tarvo::web
