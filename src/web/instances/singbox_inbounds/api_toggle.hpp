#pragma once
// Switching a sing-box inbound on or off: the flag inverted (a stored null counts as off) and
// committed at once, then the hosting servers follow: switching on provisions the inbound on
// each (one node's definition that cannot be built is logged and the next node is tried) and
// runs the user reconcile; switching off takes it off each. What the servers answer is not
// examined. Its other columns, its server rows and the users' lists stay as they are.
#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST /api/v1/singbox/inbounds/<int:inbound_id>/toggle (behind main_admin_required): 200
// {"success": true, "message": "Inbound <tag> activated" or "deactivated", "is_active": <new
// flag>}; 404 "Inbound not found".
http::Response api_toggle_singbox_inbound(http::Request& request, db::Database& db,
                                          httpclient::Client& nodes);
// POST /api/v1/public/singbox/inbounds/<int:inbound_id>/toggle (behind api_key_required):
// main-admin keys only; otherwise the same.
http::Response api_public_toggle_singbox_inbound(http::Request& request, db::Database& db,
                                                 httpclient::Client& nodes);

}  // namespace tarvo::web
