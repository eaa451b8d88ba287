#pragma once
// Creating an extra OpenVPN instance (or taking the one of that port and protocol) and assigning
// it to servers, setting it up on each server that did not have it. The protocol is lower-cased
// before it is looked up and stored. A "node_<id>" naming no node is skipped with a warning.
// The set-up results are not consulted: an assignment is stored whatever its server gave.
#include <string>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// Whether a server identifier of a request can be worked on: any text but a "node_<id>" whose id
// is no whole number. The views refuse the others as the client's wrongly formed field.
bool readable_server_id(const std::string& identifier);

// A body that is no JSON object, a display_name that is not text and server ids that are not
// readable are answered 400 with a message naming the field, before any server is worked on.
// POST /api/v1/ports (behind main_admin_required): also takes the instance's display_name.
// 200 "Instance <port as sent>/<PROTOCOL> configured on selected servers.".
http::Response add_port_protocol(http::Request& request, db::Database& db);
// POST /api/v1/public/ports (behind api_key_required): main-admin keys only; 201.
http::Response add_port_protocol_api(http::Request& request, db::Database& db);

}  // namespace tarvo::web
