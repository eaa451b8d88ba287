#pragma once
// The edit of an extra WireGuard instance: its client settings, its listen port (applied at once
// on the main server and sent to every node that hosts it) and the set of servers that host it.
// The field edits are committed first, then the port is applied, then the server links are
// rewritten and committed and the instance is taken off the dropped servers and provisioned on
// the added ones; failures of the last phase are named as warnings in the success message.
#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// Seconds allowed for the port command to one node, `wg show` and `wg set`.
inline constexpr int WG_NODE_PORT_UPDATE_TIMEOUT = 15;
inline constexpr double WG_SHOW_TIMEOUT = 5;
inline constexpr double WG_SET_PORT_TIMEOUT = 10;

// PUT /api/v1/wireguard/instances/<int:instance_id> (main_admin_required) and its twin (the
// main admin's key only, else 403 "Permission denied"): 200 {success: true, message, instance};
// 404 "Instance not found"; 400 for the default instance, a refused port or text, or a server
// list that is not a list or names no server.
http::Response api_update_wg_instance(http::Request& request, db::Database& db,
                                      httpclient::Client& node_client);
http::Response api_public_update_wg_instance(http::Request& request, db::Database& db,
                                             httpclient::Client& node_client);

}  // namespace tarvo::web
