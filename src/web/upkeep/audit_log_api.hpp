#pragma once
// The JSON pages of the audit trails, newest first, 10 rows a page: the sub-admin action log
// for the main admin, and the user change log for staff (a sub-admin sees only rows of its own
// users). Day bounds are "%Y-%m-%d", both days included; a bound that does not read as a day is
// dropped silently. A "page" that is no whole number fails the request (500).
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET /api/v1/sub-admins/logs?page=&action_type=&username=&start_date=&end_date=
http::Response get_sub_admin_logs(http::Request& request, db::Database& db);
// GET /api/v1/users/logs?page=&action_type=&username=&start_date=&end_date=&sub_admin_filter=
http::Response api_get_user_logs(http::Request& request, db::Database& db);

}  // namespace tarvo::web
