#pragma once
// The replies the router's JSON endpoints share: a refusal or failure is status 200 with
// success false and the operator's message; a record id in the path that names no record is
// status 404 with the same two keys.
#include <string>

#include "http/response.hpp"

namespace tarvo::web {

// 200 {"success": false, "message": message}.
http::Response routing_refusal(const std::string& message);
// 404 {"success": false, "message": message}.
http::Response routing_not_found(const std::string& message);

}  // namespace tarvo::web
