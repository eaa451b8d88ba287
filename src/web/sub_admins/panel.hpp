#pragma once
// A sub-admin's dedicated panel under /r/<panel_path>: its home and its Tickets page, which show
// its own pages to its own session only, and a login page that accepts that one sub-admin's
// credentials.
#include <optional>
#include <string>

#include "core/model/users.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

struct SignInChecks;

// The sub-admin whose stored panel path the typed segment normalises to; nothing for a segment
// that is refused, empty once normalised, or held by no sub-admin.
std::optional<core::SubAdmin> dedicated_sub_admin(db::Database& db, const std::string& segment);

// GET /r/<panel_path>: the 404 page for an unknown path; a visitor goes to the dedicated login;
// any other session (the main admin's included) is emptied and goes there too; a session of
// this sub-admin whose account is switched off or expired is emptied with the account message;
// otherwise the sub-admin's page.
http::Response sub_admin_panel_home(http::Request& request, const Panel& panel);
// GET /r/<panel_path>/tickets: the sub-admin's Tickets page, on the same terms as its home.
http::Response sub_admin_panel_tickets(http::Request& request, const Panel& panel);

// GET, POST /r/<panel_path>/login: the 404 page for an unknown path; this sub-admin already
// signed in goes to its home; any other session is emptied first. GET shows the dedicated login
// page; POST takes only this sub-admin's user name (exactly) and password, counts failures in
// the panel's lock-out and refuses while locked, checks the password through `checks`, then
// starts the session through perform_sub_admin_login and gives the browser a device cookie.
http::Response sub_admin_panel_login(http::Request& request, const Panel& panel,
                                     SignInChecks& checks);

}  // namespace tarvo::web
