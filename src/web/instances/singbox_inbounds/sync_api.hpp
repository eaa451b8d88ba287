#pragma once
// The main admin's two-step update of the sing-box executable on the settings page (behind
// main_admin_required and the CSRF check; no request body is read):
//  - POST /api/v1/singbox/sync_check: whether the installed files match the update manifest,
//    downloading and changing nothing: {success: true, fully_synced, message "sing-box is already
//    fully up to date." or "An update is available."}; without a manifest {success: false,
//    message "Could not reach the update server (<host>): <reason>"}; without an update server set
//    {success: false, message router::SINGBOX_NO_UPDATE_SERVER}, nothing asked; a manifest of the
//    wrong shape 500 "Internal server error" (logged).
//  - POST /api/v1/singbox/sync_apply: {success: true, "Update started in background."} with the
//    update run started on its own thread, or {success: false, "An update is already in
//    progress."} while a run (this endpoint's or the start-up's) is under way.
//  - GET /api/v1/singbox/sync_apply_status: the progress record {status, message}.
// Every answer is 200 but the check's internal error.
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

http::Response api_singbox_sync_check(http::Request& request);
http::Response api_singbox_sync_apply(http::Request& request);
http::Response api_singbox_sync_apply_status(http::Request& request);

}  // namespace tarvo::web
