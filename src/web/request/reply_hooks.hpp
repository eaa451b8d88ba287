#pragma once
// Hooks that shape replies across the panel: the REST API's cross-origin answers and headers,
// gzip of larger API JSON and signed-in pages, no caching of the login page, framing, sniffing
// and caching guards; and the REST API's liveness view.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

inline constexpr const char* REST_API_PREFIX = "/api/v1/";
inline constexpr const char* ROUTER_API_PREFIX = "/api/routing/";
inline constexpr std::size_t GZIP_MIN_BYTES = 512;
inline constexpr std::size_t GZIP_MAX_BYTES = 524288;
inline constexpr int GZIP_LEVEL = 5;

// Before-request: an OPTIONS request under /api/v1/ is answered 204 with an empty body.
std::optional<http::Response> api_cors_preflight(http::Request& request);

// After-request hooks, in the order they run on a reply.
void api_gzip_json(http::Request& request, http::Response& response);
void api_cors_headers(http::Request& request, http::Response& response);
void no_cache_login_page(http::Request& request, http::Response& response);
// Every answer: X-Frame-Options SAMEORIGIN and X-Content-Type-Options nosniff; a signed-in
// session's answer is not stored (Cache-Control no-store). A field the view set stays.
void guard_headers(http::Request& request, http::Response& response);
// The framing and sniffing fields of guard_headers, for the answers that pass no hook (the
// live channel's).
const std::vector<std::pair<std::string, std::string>>& guard_header_fields();

// GET /api/v1/status: {"success": true, "message": "Panel is online", "timestamp": <local now>}.
http::Response api_get_panel_status(http::Request& request);

}  // namespace tarvo::web
