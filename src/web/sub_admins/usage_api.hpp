#pragma once
// The main admin's traffic reports of sub-admins over a range of days, summed from the per-day
// counters of sub_admin_daily_usage: every sub-admin ranked by total, and a chosen set with a
// day-by-day series. "start_date" and "end_date" are "%Y-%m-%d", both included; one that does
// not read as a day sets no bound.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET /api/v1/sub-admins/usage_report?start_date=&end_date=
// {"success", "rows": [{username, download_bytes, upload_bytes, total_bytes}], "total_download",
// "total_upload"}, largest total first (equal totals in the sub-admin list's order).
http::Response get_sub_admin_usage_report(http::Request& request, db::Database& db);
// POST /api/v1/sub-admins/usage_report_detailed {"usernames": [...], "start_date", "end_date"}:
// 400 "No resellers selected.", 404 "No matching resellers found."; else the rows of the chosen
// sub-admins, "daily" [{date, download_bytes, upload_bytes, total_bytes}] for the days that have
// counters, the totals, and the two dates as sent.
http::Response get_sub_admin_usage_report_detailed(http::Request& request, db::Database& db);

}  // namespace tarvo::web
