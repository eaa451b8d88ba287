#pragma once
// The node page's two read views (behind main_admin_required); neither sends a node's SSH
// password or keys.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET /get_nodes: {success, nodes}, the nodes whose status is set and not "deleting", by
// display_order: id, name, ip_address, wg_ip ("Not Configured" when null or empty), public_ip,
// openvpn_port, wg1_port, protocol, status, last_checked ("%Y-%m-%d %H:%M:%S" or "Never"),
// communication_method, total_traffic. Any failure: logged "Error in get_nodes: <error>", 500
// "Error retrieving nodes: <error>".
http::Response get_nodes(http::Request& request, db::Database& db);

// GET /get_node/<int:node_id>: {success, node} with the node's editable fields and the panel-wide
// defaults beside them (default_wg1_port, display_wg1_port, default_wg1_dns, default_wg1_mtu,
// default_wg1_allowed_ips, default_cisco_port, as the settings hold them); 404 "Node not found".
// Other failures (an unreadable settings file) throw to the web layer's error answer.
http::Response get_node(http::Request& request, db::Database& db);

}  // namespace tarvo::web
