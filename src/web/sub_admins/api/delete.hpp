#pragma once
// DELETE /api/v1/sub_admins/<int:sub_admin_id> (behind api_key_required, main-admin keys only):
// the sub-admin deleted with all its users (web/sub_admins/deletion), within the request.
#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// 403 "Permission denied" for a sub-admin's key, nothing read; 200 {success: true, message}
// when the deletion reports success; otherwise {success: false, message} with 404 when the
// message, lower-cased, holds "not found", else 500.
http::Response api_delete_sub_admin(http::Request& request, db::Database& db,
                                    httpclient::Client& node_session);

}  // namespace tarvo::web
