#pragma once
// The panel's CSRF protection: one token per session (session key "csrf_token"), sent back by
// every state-changing request in the "X-CSRFToken" header, the "csrf_token" form field or the
// "csrf_token" member of a JSON body.
#include <optional>
#include <string>

#include "db/database.hpp"
#include "http/app.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

inline constexpr const char* CSRF_SESSION_KEY = "csrf_token";
inline constexpr const char* CSRF_SCRIPT_MESSAGE =
    "CSRF token missing or invalid. Please refresh the page.";
inline constexpr const char* CSRF_FORM_MESSAGE =
    "Security check failed - please refresh the page and try again.";

// The endpoints of the subscription page's own requests (device removal, ticket creation and
// reply): the CSRF check admits those that carry no panel session cookie (their subscription
// token proves the caller) and checks those that do.
inline constexpr const char* SUBPAGE_DEVICE_REMOVAL_ENDPOINT = "subpage_delete_hwid_device";
inline constexpr const char* TICKET_CREATION_ENDPOINT = "api_create_ticket";
inline constexpr const char* SUBPAGE_TICKET_REPLY_ENDPOINT = "api_subpage_add_ticket_reply";

// The session's token (64 lowercase hex digits), created and stored first when it has none.
// Templates get it as their csrf_token function.
std::string csrf_token(http::Request& request);

// The check of one request (the session must be loaded): nothing lets it go on, a reply
// refuses it. POST, PUT, PATCH and DELETE are checked, except requests whose X-API-KEY header
// holds a key that check_api_key knows, REST API requests that carry any key and no signed-in
// session (the route's guard judges the key), requests for the `static` endpoint, and requests for
// the subscription page's device removal that carry no session cookie (its token is checked
// by the route).
std::optional<http::Response> csrf_protect(http::Request& request, db::Database& db);

// csrf_protect, or with body_read false, before the body is read: the refusal where it is
// certain already (no token in the session to match, or a wrong X-CSRFToken header), else
// nothing.
std::optional<http::Response> csrf_check(http::Request& request, db::Database& db, bool body_read);

// For a rule whose GET runs changing work: the session's token in X-CSRFToken (the one source a
// GET has), else the panel's refusal. Nothing when it matches.
std::optional<http::Response> csrf_header_protect(http::Request& request);

// csrf_protect as a before-request hook; register it right after the session layer.
http::BeforeHook csrf_hook(db::Database& db);
// csrf_check before the body is read, for the admission of a request.
http::BeforeHook csrf_unread_hook(db::Database& db);
// True when csrf_protect may look up an API key in the database for this request.
bool csrf_may_block(const http::Request& request);

}  // namespace tarvo::web
