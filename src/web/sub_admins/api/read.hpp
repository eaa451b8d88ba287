#pragma once
// The REST API's reads of sub-admins, for the main admin's keys only (403 "Permission denied"
// for a sub-admin's key, before anything is read). They catch nothing: a database error or a
// stored permission list that is not JSON ends in the generic server error.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET /api/v1/sub_admins: {success: true, sub_admins: [record, ...]} in id order, the user
// counts from one grouped query, no reenable_pending.
http::Response api_get_all_sub_admins(http::Request& request, db::Database& db);
// GET /api/v1/sub_admins/<int:sub_admin_id>: {success: true, sub_admin: record with
// reenable_pending}; 404 "Sub-admin not found".
http::Response api_get_sub_admin(http::Request& request, db::Database& db);

}  // namespace tarvo::web
