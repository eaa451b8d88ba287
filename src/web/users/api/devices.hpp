#pragma once
// A user's registered devices (user_hwid rows) over the REST API: the list with the user's
// device limit, the removal of one device and of all of them, each removal audited with the
// key's performer text. A sub-admin's key reaches only its own users; an unknown user and one
// outside the key's reach get the same 404.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// GET /api/v1/users/<username>/hwid_devices: {success, singbox_enabled, device_limit (0 for
// none), devices: last seen first}.
http::Response api_get_user_hwid_devices(http::Request& request, db::Database& db);
// DELETE /api/v1/users/<username>/hwid_devices/<int:hwid_id>: the user's own device only, else
// 404 "Device not found"; "Device removed.", audited HWID_DEVICE_REMOVE.
http::Response api_delete_user_hwid_device(http::Request& request, db::Database& db);
// POST /api/v1/users/<username>/hwid_devices/reset: every device of the user in one statement;
// "All devices removed." with deleted_count, audited HWID_DEVICE_RESET (a count of 0 too).
http::Response api_reset_user_hwid_devices(http::Request& request, db::Database& db);

}  // namespace tarvo::web
