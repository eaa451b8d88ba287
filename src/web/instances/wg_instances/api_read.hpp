#pragma once
// The reads of the WireGuard instance API: the instance list and one instance (the main admin's
// views and their API-key twins, which refuse any key but the main admin's with 403 "Permission
// denied"), the active instances a session or a key may give out, and the suggestion of a free
// 10.X.0.0/16 range for a new instance. Nothing here changes data.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET /api/v1/wireguard/instances (main_admin_required) and its twin: {success: true,
// instances: the records of every row by name}. For the main admin's page each record also says
// where the instance is up now, runs_on [{id, name}] (the main server, then each online node it is
// on), and where it is set up but its node is offline, offline_on [{id, name}]; the default
// interface's also set_up_on_main (WireGuard is set up on the main server), and it is on every
// node.
http::Response api_get_wg_instances(http::Request& request, db::Database& db);
http::Response api_public_get_wg_instances(http::Request& request, db::Database& db);
// GET /api/v1/wireguard/instances/<int:instance_id> and its twin: {success: true, instance}, or
// 404 "Instance not found".
http::Response api_get_wg_instance(http::Request& request, db::Database& db);
http::Response api_public_get_wg_instance(http::Request& request, db::Database& db);
// GET /api/v1/public/wireguard/my_instances (any key): {success: true, instances: the choice
// records of the active instances the key's role may use}.
http::Response api_public_get_my_wg_instances(http::Request& request, db::Database& db);
// GET /api/v1/wireguard/active_instances (login_required): the same for the session's role.
http::Response api_get_active_wg_instances(http::Request& request, db::Database& db);

// GET /api/v1/wireguard/suggest_subnet and its twin: {success: true, subnet} with the first of
// 10.202.0.0/16 ... 10.254.0.0/16 that no instance's subnet overlaps, else 409.
http::Response api_suggest_wg_subnet(http::Request& request, db::Database& db);
http::Response api_public_suggest_wg_subnet(http::Request& request, db::Database& db);

}  // namespace tarvo::web
