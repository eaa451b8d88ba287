#pragma once
// The port management's read-only lists: the servers an instance can be assigned to, and every
// server's own OpenVPN port beside the assignments of the extra instances. The session views
// (behind main_admin_required) carry the page's extra fields and let failures through; their
// API-key twins serve main-admin keys only, with the reduced fields, and answer failures as
// JSON 500.
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// A name for a single-quoted string of the page: every ' written as \'.
std::string quote_escaped_name(std::string_view name);

// GET /api/v1/servers_for_ports: nodes by display order.
http::Response get_servers_for_ports(http::Request& request, db::Database& db);
// GET /api/v1/public/servers_for_ports: nodes by name.
http::Response get_servers_for_ports_api(http::Request& request, db::Database& db);
// GET /api/v1/ports
http::Response get_ports_protocols(http::Request& request, db::Database& db);
// GET /api/v1/public/ports
http::Response get_ports_protocols_api(http::Request& request, db::Database& db);

}  // namespace tarvo::web
