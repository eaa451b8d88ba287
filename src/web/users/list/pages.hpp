#pragma once
// The two user-list pages a signed-in admin lands on, both from index.html: the main admin's
// list of the owner view it selects, and a sub-admin's list of its own users with its
// allowance card and allowed servers. Each has the add-user dialog.
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

inline constexpr const char* USER_LIST_TEMPLATE = "index.html";

// The main admin's page over the request's list arguments.
http::Response render_admin_panel(http::Request& request, const Panel& panel,
                                  const std::string& secret_key);

// A sub-admin's page. A session whose sub-admin is gone is emptied, "no found admin." flashed
// and sent to the login page; one whose account is switched off or past its expiry the same
// way with "Your account is disabled or has expired.".
http::Response render_sub_admin_panel(http::Request& request, const Panel& panel,
                                      const std::string& secret_key);

// The templates both pages put in as kept fragments (Panel::kept_fragment): each must hold no
// tag.
std::vector<std::string_view> user_list_kept_fragments();
// The file of the script of a role's page's kept fragments below /kept/.
std::string user_list_kept_script_file(bool main_admin);

// GET /kept/<file>: the script of the kept fragments of one role's page (Panel::kept_script),
// kept by the browser for good when asked for under its version (?v=); 304 for a matching
// If-None-Match, 404 for any other file.
http::Response kept_markup_script(http::Request& request, const Panel& panel,
                                  std::string_view file);

// Both, for Panel::set_role_pages; `panel` must outlive them.
RolePages user_list_pages(const Panel& panel, std::string secret_key);

}  // namespace tarvo::web
