#pragma once
// Taking the domain certificates out of service in one step: every SSL domain and every
// per-domain certificate deleted, the panel restarted, and the browser told where the panel
// answers afterwards.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::ssl {

inline constexpr const char* SSL_REMOVED_MESSAGE =
    "All domains and certificates deleted. Reverting to HTTP...";

// POST /api/v1/ssl/remove, behind main_admin_required: refused while an issuance runs (200
// {success: false, SSL_ISSUE_RUNNING_MESSAGE}); else every ssl_domain row deleted, SSL_DIR/live
// removed, the panel restarted 2 s later (core::restart_to_http_later), and 200 {success,
// message: SSL_REMOVED_MESSAGE, redirect_url: <scheme>://<Host without port>:<panel port>
// <admin suffix>}, the scheme "https" while a root pair is left, else "http". A failure: logged
// "Error removing SSL: <why>", 500 with the error's text; the steps done stay done.
http::Response remove_ssl_completely(http::Request& request, db::Database& db);

}  // namespace tarvo::ssl
