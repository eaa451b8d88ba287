#pragma once
// The main admin's diagnostics endpoints under /admin/diag/: snapshots taken, listed, shown and
// downloaded; the automatic interval read and set; snapshots and logs cleared; filtered tails
// of the debug and panel logs; and the built-in dashboard page. Replies use "ok" and "error".
#include <string>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

http::Response admin_diag_snapshot(http::Request& request, db::Database& db);
http::Response admin_diag_history(http::Request& request, db::Database& db);
http::Response admin_diag_history_one(http::Request& request, db::Database& db);
http::Response admin_diag_download_snapshot(http::Request& request, db::Database& db);
http::Response admin_diag_set_interval(http::Request& request);
http::Response admin_diag_get_interval(http::Request& request);
http::Response admin_diag_clear(http::Request& request, db::Database& db);
http::Response admin_diag_logs(http::Request& request);
http::Response admin_diag_download_log(http::Request& request);
http::Response admin_diag_ui2(http::Request& request);

// The dashboard page with the session's CSRF token and the panel's title placed into it.
std::string diag_dashboard_page(const std::string& csrf_token, const std::string& panel_title);

}  // namespace tarvo::web
