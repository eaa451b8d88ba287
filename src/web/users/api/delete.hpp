#pragma once
// The REST API's deletion of one user: the panel's deletion (web/users/delete_user) under the key's
// scope and performer; the reply comes while the background clean-up still runs.
#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// DELETE /api/v1/users/<username> (behind api_key_required): 404 "User not found or permission
// denied" for a name outside the key's scope; 200 "User deleted. Disconnection in progress..."
// once the rows are gone and the clean-up started; 500 "Failed to delete user: <error>", logged
// as "API Error deleting user <username>: <error>" with its trace.
http::Response api_delete_user(http::Request& request, db::Database& db,
                               httpclient::Client& node_session);

}  // namespace tarvo::web
