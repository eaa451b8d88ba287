#pragma once
// The access tests of the node views that answer for themselves: 401 {"success": false,
// "message": "Unauthorized"} to anybody but the logged-in main admin, and for the GET views that
// run remote work as root on a node, the session's CSRF token in X-CSRFToken as well (a page
// cannot be made to send that header by a link or an embedded element of another site).
#include <optional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// The 401 reply unless the session is the logged-in main admin's; nothing otherwise.
std::optional<http::Response> main_admin_refusal(http::Request& request);

// main_admin_refusal; then the panel's CSRF refusal (403, CSRF_SCRIPT_MESSAGE) unless
// X-CSRFToken holds the session's token. Nothing when both pass.
std::optional<http::Response> remote_work_refusal(http::Request& request);

}  // namespace tarvo::web
