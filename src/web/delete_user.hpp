#pragma once
// The deletion of one VPN user from the admin panel or a sub-admin's panel (a sub-admin only
// for its own users). The database part is one unit of work under the user's edit lock: the
// user's audit lines, tickets with their replies and devices go, one DELETE audit line is
// written and the row is removed, all in one commit. Then the user leaves the online status
// cache and the background clean-up (users/user_cleanup) takes its accounts off every server;
// until that clean-up ends, the name counts as taken. Answers JSON.
#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// The view of the delete_user/<username> rule (POST, behind login_required and the CSRF hook).
http::Response delete_user(http::Request& request, db::Database& db,
                           httpclient::Client& node_session);

}  // namespace tarvo::web
