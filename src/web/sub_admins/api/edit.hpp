#pragma once
// The edit of a sub-admin (reseller account) over the REST API. The body names any subset of
// the account's settings; the view checks and normalises the ports and the panel path, applies
// the values, switches the account on or off (switching it off disables its users one after
// another, but those disabled by hand or for their connection limit), commits once, and only
// then starts the background re-enabling, writes the audit line, moves the port forwards and
// rebuilds the router when a port changed.
//
// The account's users are listed before anything of the edit is written, and the write then
// sets only the columns the edit changed: no write transaction of the edit is open while each
// user's disable commits in a unit of work of its own, and the disable's own columns survive.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::web {

// PUT /api/v1/sub_admins/<int:sub_admin_id> (api_key_required, the main admin's key only):
// 200 {success: true, message: "Sub-admin updated successfully.", sub_admin: record with
// reenable_pending}; 403, 404, 400 and 409 change nothing; any other failure once the body is
// read is logged ("Error in api_edit_sub_admin: <reason>") and answered 500 "An error occurred:
// <reason>". A failure of the forwards or the router rebuild is only logged.
http::Response api_edit_sub_admin(http::Request& request, const UserCreationServices& services);

}  // namespace tarvo::web
