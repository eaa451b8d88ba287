#pragma once
// The node page's restart, sync and status check of one node (GET, JSON replies). Each view
// tests the login itself (401 "Unauthorized" to anybody but the main admin); the restart, which
// runs remote work as root, also needs the session's CSRF token in X-CSRFToken.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// /restart_node_service/<int:node_id>: starts the background restart and answers at once.
http::Response restart_node_service(http::Request& request, db::Database& db);
// /sync_node/<int:node_id>: an "online" node whose agent answers now is stored "online" with the
// check time now; one whose agent is silent is left offline and answered 502 with the reason.
http::Response sync_node(http::Request& request, db::Database& db);
// /check_node_status/<int:node_id>: the status check now, and the time of the reply.
http::Response check_node_status(http::Request& request, db::Database& db);

}  // namespace tarvo::web
