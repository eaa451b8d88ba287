#pragma once
// The main admin's repair page of connection-limit bans: it lists every user banned for the
// connection limit, lifts the bans that have ended through the shared enable operation, tells
// how long the others have left, and saves the cleared ban fields in one commit at the end. A
// GET that changes state: it lifts only bans whose time is over.
#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/socketio.hpp"

namespace tarvo::web {

// GET /sys/fix_bans (behind main_admin_required): an HTML page of lines joined with "<br>" (the
// server time, the count, one line per banned user with its unban result or the seconds left,
// the saved-changes line when a ban was lifted); user names and error texts are escaped. A user
// whose enable fails (it raises or answers false) gets the error span and is not counted. An
// error outside the per-user steps gives only "<h1>CRITICAL ERROR: <text></h1>" and commits
// nothing of the page's own. Status 200 either way. `live` carries the enables' user_full_update
// events (null: none).
http::Response debug_fix_bans(http::Request& request, db::Database& db,
                              httpclient::Client& node_session, http::socketio::Server* live);

}  // namespace tarvo::web
