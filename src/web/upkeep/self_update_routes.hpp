#pragma once
// The self-update endpoints of the main admin, at fixed paths: GET /check_for_updates asks the
// update server and keeps the newest release's version, address and digest in the login
// session; POST /trigger_update starts the update with them; GET /update_status is the record
// the page polls. All three behind main_admin_required.
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// Session keys of the update check; the digest's key is the panel's own.
inline constexpr const char* UPDATE_SESSION_VERSION = "latest_version";
inline constexpr const char* UPDATE_SESSION_URL = "update_url";
inline constexpr const char* UPDATE_SESSION_SHA256 = "update_sha256";

// 200 {"update_available": false} without a usable answer (the session unchanged); else the
// three values stored (null when absent) and {"update_available", "latest_version",
// "current_version"}, the decision a plain text inequality (null or "" carried through).
http::Response check_for_updates_route(http::Request& request);
// 409 "Update already in progress.", 400 "Update URL missing.", or 200 "Update process
// initiated." with the run started on a thread of its own.
http::Response trigger_update(http::Request& request);
// 200 with the whole progress record.
http::Response update_status(http::Request& request);

}  // namespace tarvo::web
