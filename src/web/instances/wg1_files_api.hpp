#pragma once
// The REST API's list of a user's wg1 client files: GET /api/v1/users/<username>/wg1_files,
// behind api_key_required. A main key reaches every user, a sub-admin key its own users only.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/subpage/context.hpp"

namespace tarvo::web {

// 404 {"success": false, "message": "User not found or permission denied"} for a name no user
// in the key's reach has; wg1 off: {"servers": [], "success": true, "wg1_enabled": false}, with
// nothing made. Otherwise the user's missing wg1 credentials are made and committed, and each
// wg1 server-list entry gets download_url (the request's own root URL, then
// /download_wg1/<token>/<username>/<server_type>/<endpoint_id>) and filename
// (build_wg1_filename; a name already given is suffixed once with "-<endpoint id>", the result
// not tested again). Errors are not caught: the generic 500.
http::Response api_get_wg1_files(http::Request& request, const SubpageServices& services);

}  // namespace tarvo::web
