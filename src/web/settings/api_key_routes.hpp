#pragma once
// The JSON routes that manage REST API keys: the main admin's keys in the settings document
// (identified by their position in the list) and a signed-in sub-admin's own key rows.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST, GET /api/v1/apikeys and DELETE /api/v1/apikeys/<int:key_id>; a session that is not the
// signed-in main admin gets 401 {"success": false, "message": "Unauthorized"}.
http::Response create_api_key(http::Request& request);
http::Response list_api_keys(http::Request& request);
http::Response revoke_api_key(http::Request& request);

// GET, POST sub_admin/api/keys and DELETE sub_admin/api/keys/<int:key_id>, behind
// sub_admin_required; the owner is always the session's sub_admin_id.
http::Response get_sub_admin_api_keys(http::Request& request, db::Database& db);
http::Response create_sub_admin_api_key(http::Request& request, db::Database& db);
http::Response delete_sub_admin_api_key(http::Request& request, db::Database& db);

}  // namespace tarvo::web
