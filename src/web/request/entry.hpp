#pragma once
// The front door of the panel: the web root, the panel root under the admin path, the not-found
// page, and the role redirect that sends every signed-in browser to its own page.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

inline constexpr const char* UPDATE_FLAG_FILE = "/tmp/update_successful.flag";

// Not signed in: to the login page. Main admin: its page in place. Sub-admin: its page, or a
// redirect to /r/<panel_path> when it has one and the request is elsewhere; a session whose
// sub-admin row is gone, or of any other role, is emptied and sent to the login page. First
// of all, a completed self-update is announced once.
http::Response redirect_based_on_role(http::Request& request, const Panel& panel);

// GET /: 404 while the custom admin path is on, else the role redirect.
http::Response index_root(http::Request& request, const Panel& panel);
// GET of the panel root (the empty sub-path under the admin path): the role redirect.
http::Response index_with_path(http::Request& request, const Panel& panel);
// Every 404 of the web layer: the page 404.html.
http::Response page_not_found(http::Request& request, const Panel& panel);

}  // namespace tarvo::web
