#pragma once
// A VPN user's registered devices (user_hwid rows) as the panel shows and removes them, and the
// one device record every reader of those rows shows. The routes answer JSON behind
// login_required: 404 "User not found" for an unknown name, then 403 "Permission denied" for a
// sub-admin and a user it does not own. Nothing is audited and no server is told.
#include "base/pyjson.hpp"
#include "core/model_users.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// {id, hwid, device_os, ver_os, device_model, first_seen, last_seen}; the times as
// "%Y-%m-%d %H:%M" (seconds dropped, never rounded) or null.
pyjson::Json hwid_row_to_dict(const core::UserHwid& row);
// The records of a user's devices, last seen first.
pyjson::Json user_device_records(db::UnitOfWork& uow, int64_t user_id);

// GET /get_user_hwids/<username>: {success, hwids: last seen first, max_clients: 0 when empty}.
http::Response get_user_hwids(http::Request& request, db::Database& db);
// POST /delete_user_hwid/<username>/<int:hwid_id>: the user's own device only, else 404
// "Device not found"; "Device removed.".
http::Response delete_user_hwid(http::Request& request, db::Database& db);
// POST /reset_user_hwids/<username>: every device of the user in one statement (none is no
// error); "All devices removed.".
http::Response reset_user_hwids(http::Request& request, db::Database& db);

}  // namespace tarvo::web
