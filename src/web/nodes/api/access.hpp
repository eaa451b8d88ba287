#pragma once
// The rule of the REST views that change nodes: only a main-admin API key, refused before
// anything else is read.
#include <optional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// 403 {"success": false, "message": "Permission denied: Main admin API key required."} unless
// api_key_required admitted a main-admin key; nothing for a main-admin key.
std::optional<http::Response> refuse_unless_main_admin_key(const http::Request& request);

}  // namespace tarvo::web
