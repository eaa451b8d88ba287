#pragma once
// The REST API's list of the cluster's nodes (behind api_key_required; every valid key alike).
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET /api/v1/nodes: {success, nodes} with one record per node in id order, nodes in every status:
// id, name, ip_address, openvpn_port (text), wg1_port, protocol, status, last_checked (isoformat
// or null), wg_ip, wg_public_key, communication_method, and total_traffic, the total_rx plus
// total_tx of the node's traffic totals (0 for a missing entry or field). An empty traffic state
// is loaded from its file first. Never the SSH password. Any failure is logged ("API Error in
// get_all_nodes: <error>") and answers 500 {"success": false, "message": "An internal error
// occurred."}.
http::Response api_get_all_nodes(http::Request& request, db::Database& db);

}  // namespace tarvo::web
