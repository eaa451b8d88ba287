#pragma once
// The REST API's edit of one VPN user (behind api_key_required): the body's settings go through
// the panel's own edit procedure, and the API writes a second audit line of its own listing the
// tracked fields that changed, naming the key's holder.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::web {

// PUT /api/v1/users/<username> with a JSON object body.
// - 404 "User not found or permission denied": no user of that name within the key's scope;
// - 400 "Request body must be JSON and not empty": a body that counts as false, or one that is
//   not an object;
// - 400 with the edit procedure's message when it refuses the edit (nothing more is done);
// - 200 {success, message, user (the user data record, with its passwords)} after the edit.
// Under the user's edit lock it snapshots the tracked fields before and after the edit and,
// when any differ, writes the audit line "UPDATE" "User updated via API: <changes joined by
// '; '>" by the key's performer. A failure after the body was read is rolled back, logged as
// "API Error in edit_user for <username>: <error>" with its stack trace and answered 500 "An
// internal server error occurred: <error>" (an edit already saved stays saved).
http::Response api_edit_user(http::Request& request, const UserCreationServices& services);

}  // namespace tarvo::web
