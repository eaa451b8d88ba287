#pragma once
// The main admin's tunnel profiles (every view behind main_admin_required), for one server by
// its server type: "main", the entries of the settings' tunnel_profiles, changed only through
// the settings store's locked update; "node", the tunnel_profile rows. Any other server type
// names no store: lists are empty and changes change nothing. Failures outside the cases below
// reach the HTTP layer's generic 500.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET /get_tunnel_profiles/<server_type>/<int:node_id>: {"success": true, "profiles": [...]}.
// A settings entry is listed with all its members, the five switches true when absent, the two
// name lists "[]" when absent or false, the ports null when absent, visible true when absent. A
// node's rows (by id; none for an unknown node) as their twelve fields, the name lists "[]" when
// null or empty, a null visible as true. Nothing is written back.
http::Response get_tunnel_profiles(http::Request& request, db::Database& db);

// POST /add_tunnel_profile/<server_type>/<int:node_id> with the JSON fields of
// tunnel_profile_body.hpp and sub_admin_ids. A settings entry gets the id max(now in ms,
// highest id + 1); a row gets the node of the path (404 "Node not found." when none), and its
// key is first taken out of every list a deleted tunnel of that id left it in. Then the named
// sub-admins get the key (a failure there is rolled back and told on the console; the tunnel
// stays). 200 "Profile added successfully." (also for another server type, storing nothing);
// 400 "Name and address are required." or, for a control character in either,
// TUNNEL_CONTROL_MESSAGE; 500 "Error creating tunnel: <error>" when storing
// fails.
http::Response add_tunnel_profile(http::Request& request, db::Database& db);

// POST /edit_tunnel_profile/<server_type>/<int:profile_id>: the fields replaced (the ports only
// when a list is sent) in the first entry with that id or in the row, then the named sub-admins
// (integral numbers only) have the key and every other one loses it; a failure of that access
// change is rolled back and logged ("Error syncing tunnel access in edit: <error>"). 200 "Profile
// updated successfully." also when nothing matched; 400 "Name and address are required." or
// TUNNEL_CONTROL_MESSAGE, as for the add.
http::Response edit_tunnel_profile(http::Request& request, db::Database& db);

// POST /delete_tunnel_profile/<server_type>/<int:profile_id>: every settings entry with that id
// leaves the list (the settings are saved also when none did), or the row is deleted. The key
// stays in the sub-admins' lists. 200 "Profile deleted." whether or not anything matched.
http::Response delete_tunnel_profile(http::Request& request, db::Database& db);

// GET /get_sub_admins_for_tunnel/<server_type>/<int:profile_id>: {"success": true,
// "sub_admins": [{id, username, has_access}]}, every sub-admin by id, whether the profile exists
// or not.
http::Response get_sub_admins_for_tunnel(http::Request& request, db::Database& db);

}  // namespace tarvo::web
