#pragma once
// The creation of a sub-admin (reseller account) over the REST API: the body is tested in a
// fixed order, one row is stored, the creation goes to the sub-admin action log, and then the
// sub-admin's own subscription and panel ports are forwarded to the panel's port and the router
// rebuilt so that it counts them among the panel's own ports.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST /api/v1/sub_admins (api_key_required, the main admin's key only): 201 {success: true,
// message: "Sub-admin created successfully and ports configured.", sub_admin: record}. Refusals
// 403, 400 and 409 change nothing; a failure once the row is being built answers 500 "An error
// occurred: <reason>" (after the commit the row stays). A failure of the forwards or the router
// rebuild is only logged.
http::Response api_add_sub_admin(http::Request& request, db::Database& db);

}  // namespace tarvo::web
