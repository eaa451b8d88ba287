#pragma once
// Clearing a sub-admin's used traffic over the REST API: the counter back to 0 and the quota
// flag off, one audit line, a switched-off sub-admin that is not on pay-as-you-go and is within
// its limits switched on again, and the background re-enabling of its users started.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::web {

// POST /api/v1/sub_admins/<int:sub_admin_id>/reset_usage (api_key_required, the main admin's
// key only): 200 {success: true, message: "Total data usage for '<name>' has been reset
// successfully. <n> user(s) are being re-enabled in the background."}; 404 "Sub-admin not
// found."; a failure after the lookup is rolled back (what was committed stays), logged and
// answered 500 "An internal server error occurred.".
http::Response api_reset_sub_admin_usage(http::Request& request,
                                         const UserCreationServices& services);

}  // namespace tarvo::web
