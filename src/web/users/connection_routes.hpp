#pragma once
// The live-connection views of the panel pages and the subscription page: one user's
// connections on every server, and the per-user status one node's agent reports.
#include <string>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/connections.hpp"

namespace tarvo::web {

inline constexpr const char* CONNECTIONS_REFUSED_MESSAGE = "User not found or permission denied";

struct UserConnectionServices {
  db::Database& db;
  httpclient::Client& node_client;
  std::string secret_key;
  UserConnectionsCache& cache;
};

// GET /get_user_connections/<username>[?token=...]: {"success": true, "connections": [...]}
// for a signed-in main admin, the user's own sub-admin, or a caller that brings the user's
// subscription token (checked and limited as on the subscription page; the reply may then be
// read from any origin). Anyone else, and any name no user has: 404 {"success": false,
// "message": "User not found or permission denied"}. A list built within the last 3 s for the
// name is served again.
http::Response get_user_connections(http::Request& request, const UserConnectionServices& services);

// GET /get_node_users_status/<node_ip>: {"success": true, "users_status": <the agent's
// aggregated status>} of the node whose address it is (a sub-admin: one of its allowed
// servers' nodes); 401 "Unauthorized" without a session, 404 "Node not found" for any other
// address, 500 "Failed to get status from node" when the agent reports a null status.
http::Response get_node_users_status(http::Request& request, db::Database& db,
                                     httpclient::Client& node_client);

}  // namespace tarvo::web
