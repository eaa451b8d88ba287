#pragma once
// The diagnostic report of one node's reachability over its tunnel address: a ping, a TCP
// connection to port 7505 and an SSH login running "echo ok". It only observes.
#include <cstdint>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::nodes {

// GET /debug_node_status/<int:node_id>: 401 {"success": false, "message": "Unauthorized"}
// without a signed-in session; 404 {"success": false, "message": "Node not found"} for an id
// without a row, or a node the signed-in sub-admin may not use; else the report.
http::Response debug_node_status(http::Request& request, db::Database& db);

}  // namespace tarvo::nodes
