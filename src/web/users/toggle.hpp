#pragma once
// Three small per-user routes of the panel pages: switching a user on or off, the node ids a
// user may use, and signing out. The first two test the session themselves and answer JSON.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::web {

// POST /toggle_user_status/<username> with a JSON object body: a true "isActive" enables the
// user, anything else (the key missing included) disables it; the reply carries the user's
// record as it was committed and a message saying what was done ("Enabled", "Disabled"; for a
// user the enable leaves held by its time or its data, users::enabled_words of the hold). Where
// the change is stored but a part could not be brought in line (the main server's WireGuard,
// L2TP or Cisco file, a server step that raised) the reply is still a success: its message says
// what was done and what failed ("Enabled; WireGuard could not be updated: …", "Disabled; Cisco
// could not be updated: …") and `warnings` lists the failures. The body is read only after the
// session and owner tests: a body that is not JSON answers 415, one that does not parse 400, and
// valid JSON that is not an object the generic 500, all before anything changes. Holds the
// user's edit lock meanwhile.
http::Response toggle_user_status(http::Request& request, const UserCreationServices& services);

// GET /get_user_nodes/<username>: {"success": true, "allowed_nodes": [texts]}.
http::Response get_user_nodes(http::Request& request, db::Database& db);

// GET /logout: empties the session, flashes "Logged out successfully." and goes to the login
// page.
http::Response logout(http::Request& request);

}  // namespace tarvo::web
