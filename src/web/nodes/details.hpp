#pragma once
// The main admin's node figures: the traffic each node carried and how widely it is shared (the
// main admin's users whose node list names it, the sub-admins whose permission list grants it,
// its extra OpenVPN port bindings). Read only; both views sit behind main_admin_required.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET /get_node_details/<int:node_id>: {success, details} with total_traffic_bytes,
// user_access_count, total_main_users, sub_admin_access_count, total_sub_admins and
// custom_port_count, each by a query of its own. A user counts when its allowed_nodes is the id,
// or holds it as a whole comma-separated entry (SQL LIKE, blanks not trimmed); a sub-admin as
// nodes::list_grants_node() tests it, an entry that is not text failing the request. 404
// {"success": false, "message": "Node not found"} for an unknown node (a failure of that look-up
// is not caught); any later failure is logged ("Error getting details for node <id>: <e>") and
// answers 500 {"success": false, "message": <e>}. The node totals are used as they are in memory.
http::Response get_node_details(http::Request& request, db::Database& db);

// GET /get_all_nodes_with_details: {success, nodes} with one record per node whose status is
// set and not "deleting", by display_order (then id): id, name, ip_address, status,
// status_reason, last_check (when its status was last checked; null while none is recorded),
// waiting_changes (the users whose changes the node has not taken yet: {count, names (the first
// ten), why (the last try's words for the first of them, "" before any)}), communication_method,
// wg_ip ("Not Configured" when null or empty), openvpn_port, protocol and details (the figures
// above). A fixed number of reads whatever the number of nodes, counted in memory: every piece of
// the main users' node lists made of the digits 0-9 counts for that node (each time it occurs); a
// port binding counts for the node of "node_<id>..."; a sub-admin counts once for every node its
// "node_config_<id>" and "node_tunnel_<profile>" keys name, and for none when its list is not JSON,
// cannot be walked or holds an entry that is not text. Empty node totals are loaded from their file
// first. Any failure is logged ("Error in get_all_nodes_with_details: <e>") and answers 500
// {"success": false, "message": <e>}.
http::Response get_all_nodes_with_details(http::Request& request, db::Database& db);

}  // namespace tarvo::web
