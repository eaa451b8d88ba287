#pragma once
// The router traffic page's report: GET api/routing/traffic/report?source=<key>&start=<date>&
// end=<date>, the growth of the source's counters from the first to the last sample between
// 00:00 of the first day and the end of the last (local time) and the mean of their speeds:
// {total_dl, total_ul, avg_speed_dl, avg_speed_ul}, or {error} for missing or malformed dates.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

http::Response api_routing_traffic_report(http::Request& request, db::Database& db);

}  // namespace tarvo::web
