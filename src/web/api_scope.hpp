#pragma once
// Whose users an API key sees, for the REST API's user views: a main-admin key every user, a
// sub-admin's key only the users that sub-admin owns. Also the request's own base URL, which
// absolute links of API replies start with.
#include <string>

#include "core/model_users.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/viewer_scope.hpp"

namespace tarvo::web {

// The scope of the key that api_key_required admitted (no key: every user, as for any role but
// "sub_admin").
ViewerScope api_key_scope(const http::Request& request);

// The key may see the user: a sub-admin's key only its own users.
bool api_key_sees_user(const http::Request& request, const core::User& user);

// 404 {"success": false, "message": "User not found or permission denied"}: the one answer for
// an unknown user and for a user outside the key's scope.
http::Response api_user_not_found();

// "<scheme>://<Host>" of the request, without a trailing "/" ("localhost" without a Host).
std::string api_request_base_url(const http::Request& request);

}  // namespace tarvo::web
