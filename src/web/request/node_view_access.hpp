#pragma once
// The access tests of the node views that answer for themselves: 401 {"success": false,
// "message": "Unauthorized"} to anybody but the logged-in main admin, and for the GET views that
// run remote work as root on a node, the session's CSRF token in X-CSRFToken as well (a page
// cannot be made to send that header by a link or an embedded element of another site).
#include <optional>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tarvo::web {

// The 401 reply unless the session is the logged-in main admin's; nothing otherwise.
std::optional<http::Response> main_admin_refusal(http::Request& request);

// main_admin_refusal; then the panel's CSRF refusal unless X-CSRFToken holds the session's
// token. Nothing when both pass.
std::optional<http::Response> remote_work_refusal(http::Request& request);

// remote_work_refusal as the guard of a rule, before the body is read.
http::Guard node_remote_work_guard();

}  // namespace tarvo::web
