#pragma once
// The {"success", "message"} reply of the JSON routes.
#include <string_view>

#include "http/response.hpp"

namespace tarvo::web {

// {"success": <success>, "message": <message>} with the status.
http::Response reply(bool success, std::string_view message, int status = 200);
// The same, a success when the status is 200.
http::Response reply(int status, std::string_view message);

}  // namespace tarvo::web
