#pragma once
// The sub-admins' access to one node, for the main admin (both views behind main_admin_required):
// who holds the node's keys (its "node_config_<id>" and the "node_tunnel_<profile>" key of each
// of its tunnel profiles), and saving a new set of holders, which also brings the node lists of
// every sub-admin's users in line. Database rows only: nothing is sent to a node.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET /get_sub_admins_for_node/<int:node_id>: {success, sub_admins} with {id, name, has_access}
// for every sub-admin by username; has_access as nodes::list_grants_node() finds it (an entry
// that is not text is passed over). 404 {"success": false, "message": "Node not found"}.
http::Response get_sub_admins_for_node(http::Request& request, db::Database& db);

// POST /update_node_sub_admin_access/<int:node_id> with {"sub_admin_ids": [...]} (absent: none):
// the sub-admins named get every key of the node, all others lose them (each list written back
// as a JSON array of distinct text keys: stored keys in their order, then the added ones; a list
// that is not a JSON array counts as empty); each user of a chosen sub-admin whose allowed_nodes
// is not blank gains the node, each user of another sub-admin holding it as an entry loses it
// (entries then deduplicated, sorted as text, joined by commas); the main admin's users are not
// touched. One commit: 200 {"success": true, "message": "Sub-admin access updated
// successfully. All affected sub-admins' users were updated to match."}.
// 404 "Node not found" first; 400 {"success": false, "message": "Invalid sub_admin_ids"} before
// any change for a body that is not a JSON object, sub_admin_ids that is not a list, or an id
// that is not a whole number (a JSON integer, an integral number or a text int() reads); a
// failure while rewriting or committing is rolled back, logged ("Error updating sub-admin access
// for node <id>: <e>") and answers 500 "An internal server error occurred.".
http::Response update_node_sub_admin_access(http::Request& request, db::Database& db);

}  // namespace tarvo::web
