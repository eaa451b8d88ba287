#pragma once
// The creation of an extra WireGuard instance (wg2, wg3, ...): the row and one association row
// per hosting server are committed together, then the instance is brought up on each server in
// turn inside the request. A server where that fails is named in the reply's message; the
// instance stays stored and active.
#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST /api/v1/wireguard/instances (main_admin_required): 200 {success: true, message}.
http::Response api_create_wg_instance(http::Request& request, db::Database& db,
                                      httpclient::Client& node_client);
// POST /api/v1/public/wireguard/instances (api_key_required, the main admin's key only, else
// 403 "Permission denied"): 201 {success: true, message, instance: the stored record}.
http::Response api_public_create_wg_instance(http::Request& request, db::Database& db,
                                             httpclient::Client& node_client);

}  // namespace tarvo::web
