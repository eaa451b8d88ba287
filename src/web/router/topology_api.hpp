#pragma once
// The router's topology, twice: to the main admin's router page, and to automation holding a
// main-admin API key with each outbound's last delay, the live traffic and the time added.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET api/routing/topology (behind main_admin_required): the document alone, status 200.
http::Response api_routing_topology(http::Request& request, db::Database& db);

// GET /api/v1/public/routing/topology (behind api_key_required): 403 "Permission denied" for a
// sub-admin's key; else the document with delay_ms in every outbound entry (the cached delay,
// null without one or after a failed test, active or not), then success, traffic (the traffic
// monitor's snapshot) and generated_at (Unix seconds).
http::Response api_public_routing_topology(http::Request& request, db::Database& db);

}  // namespace tarvo::web
