#pragma once
// The router traffic page's two plain reads: the live snapshot of the traffic monitor and the
// list of sources the operator can pick from. Both answer their payload alone, with no success
// key.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET api/routing/traffic: {<source key>: {total_dl, total_ul, speed_dl, speed_ul}, ...,
// "total": the sums}.
http::Response api_routing_traffic(http::Request& request);

// GET api/routing/traffic/sources: [{key, label, sub}] in the source list's order.
http::Response api_routing_traffic_sources_list(http::Request& request, db::Database& db);

}  // namespace tarvo::web
