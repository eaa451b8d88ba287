#pragma once
// The REST views of the cluster's L2TP/IPsec pre-shared key for main-admin API keys: the change
// on the main server and every online node in one synchronous call, and the key in force.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST /api/v1/update_ipsec_psk, JSON new_psk (trimmed). 403 for a sub-admin key, 400
// INVALID_PSK_MESSAGE for an invalid key (nothing changed), else the secrets file, the two
// restarts, the installer line and the online nodes (ten at a time), then 200 "IPsec PSK
// updated locally and on <n> nodes."; an error of those steps is logged "API Error updating
// IPsec PSK: <error>" and answered 500 with its text. The key is never logged.
http::Response api_update_ipsec_psk(http::Request& request, db::Database& db);

// GET /api/v1/server_settings: 403 for a sub-admin key, else {"success": true, "settings":
// {"ipsec_psk": <key of the secrets file, else the installation's default key>}}; a secrets
// file that cannot be read is logged "API Error reading PSK: <error>" and gives the default.
http::Response api_get_server_settings(http::Request& request);

}  // namespace tarvo::web
