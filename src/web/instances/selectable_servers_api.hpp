#pragma once
// GET /api/v1/public/all_selectable_servers (API key): the server keys an API client may put in
// a sub-admin's allowed_servers, with their labels.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// {"success": true, "servers": [{id, name}...]} (subscription/selectable_servers.hpp) for a
// main-admin key; 403 "Permission denied: Main admin API key required." for a sub-admin's key;
// 500 "An internal server error occurred." when the list cannot be built (logged).
http::Response api_get_all_selectable_servers(http::Request& request, db::Database& db);

}  // namespace tarvo::web
