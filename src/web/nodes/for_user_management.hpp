#pragma once
// The node choices of the user dialogs: the online nodes the signed-in operator may hand out.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET /get_nodes_for_user_management (behind login_required): 200 {success: true, nodes: [{id,
// name, ip_address, status}]}, the online nodes by display order; for a sub-admin only those its
// allowed_servers name, directly (node_config_<id>) or through one of the node's tunnel profiles
// (node_tunnel_<profile id>); no row, an empty list or a list that cannot be read gives none. A
// failure of the node or sub-admin read answers 500 {success: false, message: <e>}, logged
// "Error in get_nodes_for_user_management: <e>".
http::Response get_nodes_for_user_management(http::Request& request, db::Database& db);

}  // namespace tarvo::web
