#pragma once
// The REST API's read views over all users a key may see (behind api_key_required): every
// user's data record in one reply, and counters over the users. A main-admin key sees every
// user, a sub-admin's key the users that sub-admin owns. Both only read.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET /api/v1/users/list_all. A main-admin key: {success, main_admin_users (the records of the
// users without an owner), sub_admins [{sub_admin_id, sub_admin_username, users}] (one group
// per sub-admin, in the database's order, empty ones too)}; a user whose owner row is missing is
// in no list. A sub-admin's key: {success, users}. Records are users::get_user_data_dict over
// one copy of the online status taken first; they carry the users' passwords and credentials.
// Any failure (one stored permission list that is not JSON included) is logged and answers 500
// {"success": false, "message": "An internal server error occurred."}: no partial list.
http::Response api_get_all_users_details(http::Request& request, db::Database& db);

// GET /api/v1/users/stats: {success, total_users, active_users, expired_users,
// data_limited_users, disabled_users, online_now, total_download_bytes, total_upload_bytes,
// total_traffic_bytes, protocols {openvpn, l2tp, cisco, wireguard, singbox}, allowed_resources
// {nodes, wg_instances, singbox_inbounds}} over the key's users, counted in one aggregate query
// against one `now`. Expired: an expiry at or before now; disabled: disabled_until after now;
// data-limited: a limit set and download + upload at or over it in "GB" or "MB" (exactly; any
// other unit, an empty one included, never limits); active: none of the three. The three overlap.
// online_now counts the key's users with live connections in one copy of the online status.
// Failures as above (500, logged).
http::Response api_get_users_stats(http::Request& request, db::Database& db);

}  // namespace tarvo::web
