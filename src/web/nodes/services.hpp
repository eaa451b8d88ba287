#pragma once
// A node's services through its agent, for the main admin's node pages (behind
// main_admin_required, no API key): the node's live status as the agent reports it, starting,
// stopping or restarting one unit there, and the last lines of a unit's log. Each view loads the
// node, checks its input, then sends exactly one request to the agent's root path
// (nodes::agent_root_request: one attempt outside the shared client) and passes the agent's
// values on. Nothing is stored or logged.
//
// Every view answers 404 {"success": false, "message": "Node not found."} for an unknown node and
// 400 "Target IP is missing." for a node without address (after the input checks below). When the
// agent answers with a status other than 200: 502 {"success": false, "message": "Agent HTTP
// <status>", "details": <its body, whole>}; when it cannot be reached, stays silent past the
// limit or its answer cannot be read: 502 with the view's own message and the error as details.
#include <chrono>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

struct NodeServiceLimits {
  std::chrono::milliseconds status{15000};   // the status read
  std::chrono::milliseconds command{30000};  // a service command
};

// GET /api/v1/nodes/<int:node_id>/services_status: {success: true, node_id, node_name, cpu, ram,
// disk (null when absent), services, openvpn_ports, wireguard ({} when absent or false-valued)}
// from the agent's status document (an empty body counts as {}). Failure message: "Failed to
// fetch agent status.".
http::Response api_node_services_status(http::Request& request, db::Database& db,
                                        const NodeServiceLimits& limits = {});

// POST /api/v1/nodes/<int:node_id>/service_control with {"unit", "action"}: a body that is not
// JSON or is false-valued counts as {}; unit trimmed (400 "Missing unit." when empty), action
// trimmed and lower-cased, "restart" when absent or false-valued (400 "Invalid action." unless
// start, stop or restart). Sends {"commands": [{"command": "service_control", "unit", "action"}]}
// and answers 200 {success (the first result's, as truth value), message, unit, action,
// details}. A body or field of another kind (a non-empty list, a number for the unit...) throws:
// the web layer's internal error, nothing sent. Failure message: "Failed to control service.".
http::Response api_node_service_control(http::Request& request, db::Database& db,
                                        const NodeServiceLimits& limits = {});

// GET /api/v1/nodes/<int:node_id>/service_logs?unit=&lines=: unit trimmed (400 "Missing unit."),
// lines read as an integer (200 when absent or unreadable) and bounded to 10..500. Sends
// {"commands": [{"command": "service_logs", "unit", "lines"}]} and answers 200 {success, unit,
// lines, logs (the first result's output when it is text, else its message, else ""), message,
// details}. Failure message: "Failed to fetch service logs.".
http::Response api_node_service_logs(http::Request& request, db::Database& db,
                                     const NodeServiceLimits& limits = {});

}  // namespace tarvo::web
