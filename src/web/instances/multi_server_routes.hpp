#pragma once
// The main admin's multi-server chooser: the endpoint tree it shows and the stored selection
// (settings multi_server_config {"enabled", "selected_servers"}) it reads and saves. Each view
// runs behind main_admin_required.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET: 200 {"success": true, "servers": <openvpn::multi_server_tree>}; any failure is logged
// "Error in get_servers_for_multi_config: <e>" and answered 500 {"success": false, "message"}.
http::Response get_servers_for_multi_config(http::Request& request, db::Database& db);

// GET: 200 {"success": true, "config"}: the stored value unchanged, or {"enabled": false,
// "selected_servers": []} before any save.
http::Response get_multi_server_config(http::Request& request);

// POST, JSON object {enabled (false when absent), selected_servers ([] when absent)}: both
// stored exactly as received through the settings store's locked update, 200 "Multi-server
// settings saved successfully."; enabled set with no servers: 400 "Cannot enable feature with
// no servers selected." and nothing stored. A body that is no JSON object and a failed write
// are logged "Error saving multi-server config: <e>" and answered 500 with the error's text.
http::Response save_multi_server_config(http::Request& request);

}  // namespace tarvo::web
