#pragma once
// POST /api/v1/subpage/hwid_devices/<int:hwid_id>: the holder of a user's subscription token
// removes one of that user's registered devices, freeing its place under the device limit. The
// JSON body names the user and brings the token: {"token": ..., "username": ...}.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/csrf.hpp"
#include "web/subpage/context.hpp"

namespace tarvo::web {

// A body that is missing, not JSON or not an object counts as {}. 404 "Not found" for a user
// name no user has, 403 "Invalid token" (also while wrong tokens have locked the name for the
// address), 404 "Device not found" unless the id is one of that user's devices; else the row
// is deleted: "Device removed.".
http::Response subpage_delete_hwid_device(http::Request& request, const SubpageServices& services);

}  // namespace tarvo::web
