#pragma once
// The main admin's page of the traffic that sub-admins' users moved over a chosen period, with
// the day-by-day figures of the sub-admins chosen in it. The page's script reads both from the
// sub-admin usage report endpoints.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

inline constexpr const char* SUB_ADMINS_USAGE_REPORT_TEMPLATE = "sub_admins/usage_report.html";
// Where the page reads the report: every sub-admin's totals over a date range.
inline constexpr const char* SUB_ADMIN_USAGE_REPORT_URL = "/api/v1/sub-admins/usage_report";
// Where it reads the chosen sub-admins' totals and days.
inline constexpr const char* SUB_ADMIN_USAGE_DETAILED_URL =
    "/api/v1/sub-admins/usage_report_detailed";

// GET sub_admins_usage_report (behind main_admin_required): the page, with only the layout's
// values, the reports' addresses and the way back to the management page.
http::Response sub_admins_usage_report(http::Request& request, const Panel& panel);

}  // namespace tarvo::web
