#pragma once
// Creating an extra OpenVPN instance (or taking the one of that port and protocol) and assigning
// it to servers, setting it up on each server that did not have it. The protocol is lower-cased
// before it is looked up and stored. A "node_<id>" naming no node is skipped with a warning.
// The set-up results are not consulted: an assignment is stored whatever its server gave.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST /api/v1/ports (behind main_admin_required): also takes the instance's display_name.
// 200 "Instance <port as sent>/<PROTOCOL> configured on selected servers.".
http::Response add_port_protocol(http::Request& request, db::Database& db);
// POST /api/v1/public/ports (behind api_key_required): main-admin keys only; 201.
http::Response add_port_protocol_api(http::Request& request, db::Database& db);

}  // namespace tarvo::web
