#pragma once
// The REST API's traffic reset of one user: the panel's reset (web/users/traffic_reset), audited as
// "Traffic reset via API. Previous: Download=<bytes>, Upload=<bytes>" under the key's performer.
#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/socketio.hpp"

namespace tarvo::web {

// POST /api/v1/users/<username>/reset_traffic (behind api_key_required): 404 "User not found or
// permission denied" for a name outside the key's scope; 200 {success, message "Traffic reset
// for '<username>'.", user_re_enabled, updated_user_status}; 500 {success false, message: the
// failure's text}, logged as "API reset traffic failed for <username>: <error>" with its trace.
http::Response api_reset_user_traffic(http::Request& request, db::Database& db,
                                      httpclient::Client& node_session,
                                      http::socketio::Server* live);

}  // namespace tarvo::web
