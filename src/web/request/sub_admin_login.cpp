#include "web/request/sub_admin_login.hpp"

#include "core/panel_paths.hpp"
#include "http/session.hpp"
#include "web/request/guards.hpp"
#include "web/request/session_timeout.hpp"

namespace tarvo::web {

http::Response perform_sub_admin_login(http::Request& request, const Panel& panel,
                                       const std::optional<core::SubAdmin>& sub_admin) {
  if (!sub_admin) {
    http::flash(request, INVALID_CREDENTIALS_MESSAGE, "error");
    return panel.render(request, "login.html");
  }
  if (!sub_admin_account_open(*sub_admin)) {
    http::flash(request, ACCOUNT_DISABLED_MESSAGE, "error");
    return panel.render(request, "login.html");
  }
  http::Session& session = http::session(request);
  session.clear();
  apply_session_timeout(panel);
  session.set_permanent(true);
  session.set("logged_in", true);
  session.set("username", sub_admin->username);
  session.set("user_role", "sub_admin");
  session.set("sub_admin_id", sub_admin->id);
  if (sub_admin->panel_path && !sub_admin->panel_path->empty()) {
    session.set("sub_admin_panel_path", *sub_admin->panel_path);
  } else {
    session.pop("sub_admin_panel_path");
  }
  return http::Response::redirect(core::sub_admin_panel_url(session.data()));
}

}  // namespace tarvo::web
