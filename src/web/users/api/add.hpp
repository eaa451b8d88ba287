#pragma once
// The REST API's user creation: one user under a chosen name or a bulk of up to 300 generated
// names, created five at a time in the creation service's deferred mode, each audited "CREATE"
// with the request's values, then handed, once for the request, to the serial worker of the
// post-creation syncs for the local services and the nodes. The reply does not wait for that
// sync. Answers JSON; the body is never logged.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::web {

// Creations of one API request running at once.
inline constexpr std::size_t API_CREATION_POOL = 5;

// The view of POST /api/v1/users (behind api_key_required).
http::Response api_add_user(http::Request& request, const UserCreationServices& services);

}  // namespace tarvo::web
