#pragma once
// The reset of all traffic of one group of users: the main admin's own users (no owning
// sub-admin) or one sub-admin's users. The live OpenVPN sessions found on the main server and on
// the online nodes are ended first, then, after a fixed pause, the group's counters are zeroed
// and its users' entries in the session state dropped. Nobody is enabled or disabled by it and
// no audit line is written.
#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// Between the disconnect and the counters, so that the sessions ended have gone.
inline constexpr double RESET_ALL_TRAFFIC_PAUSE_SECONDS = 1.5;

// POST {admin}/reset_all_traffic (behind login_required) with the JSON {"admin_id": "main" or a
// sub-admin's id in decimal digits}. A sub-admin's own id replaces whatever it sent, and its
// sweep ends only its own users' sessions; the main admin's ends every session found. Replies
// {success, message}: 200 "Traffic has been successfully reset and all active sessions killed for
// <n> users of <group>." or "No users found for <group> to reset."; 403 "Permission denied." for
// another role; 400 "Admin ID not provided." and "Invalid Admin ID format."; 404 "Sub-admin not
// found."; 500 "An unexpected error occurred: <e>" (rolled back, logged "Error in
// reset_all_traffic: <e>"). A body that is not a JSON object gets the server's error reply.
http::Response reset_all_traffic(http::Request& request, db::Database& db,
                                 httpclient::Client& node_session);

// The user-list page's reset control, from the page's context: {url, choose_group, groups}, for
// the main admin the groups to choose from ({value, label}: "main", then each sub-admin of
// all_sub_admins by id), for a sub-admin none (its own users).
pyjson::Json reset_all_traffic_control(const pyjson::Json& page_context);

}  // namespace tarvo::web
