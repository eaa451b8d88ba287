#include "web/sub_admins/panel.hpp"

#include "base/pytext.hpp"
#include "core/panel_paths.hpp"
#include "http/error.hpp"
#include "http/session.hpp"
#include "web/request/guards.hpp"
#include "web/request/login_gate.hpp"
#include "web/request/sub_admin_login.hpp"
#include "web/tickets/page.hpp"

namespace tarvo::web {
namespace {

bool logged_in(const http::Session& session) {
  const pyjson::Json* value = session.get("logged_in");
  return value && pytext::truthy(*value);
}

// The session is this sub-admin's: role sub_admin and its id.
bool session_of(const http::Session& session, const core::SubAdmin& row) {
  if (session.get_string("user_role") != "sub_admin") return false;
  const pyjson::Json* id = session.get("sub_admin_id");
  return id && id->is_number_integer() && id->get<int64_t>() == row.id;
}

// The sub-admin of the rule's panel_path, or the 404 page.
core::SubAdmin resolve(http::Request& request, const Panel& panel) {
  std::optional<core::SubAdmin> row =
      dedicated_sub_admin(panel.db(), request.view_args["panel_path"]);
  if (!row) http::abort(404);
  return *row;
}

http::Response to_login(const core::SubAdmin& row) {
  return http::Response::redirect(core::get_sub_admin_login_url(&row));
}

// login.html bound to this sub-admin: the form posts to its login URL. The page gets the
// sub-admin's name and path, never its password hash.
http::Response login_page(http::Request& request, const Panel& panel, const core::SubAdmin& row) {
  pyjson::Json context = {
      {"login_action_url", core::get_sub_admin_login_url(&row)},
      {"dedicated_sub_admin",
       {{"id", row.id}, {"username", row.username}, {"panel_path", row.panel_path.value_or("")}}}};
  return panel.render(request, "login.html", std::move(context));
}

http::Response refuse(http::Request& request, const Panel& panel, const core::SubAdmin& row,
                      const std::string& message) {
  http::flash(request, message, "error");
  return login_page(request, panel, row);
}

}  // namespace

std::optional<core::SubAdmin> dedicated_sub_admin(db::Database& db, const std::string& segment) {
  std::optional<std::string> path;
  try {
    path = core::normalize_sub_admin_panel_path(segment);
  } catch (const core::PanelPathError&) {
    return std::nullopt;
  }
  if (!path) return std::nullopt;
  db::UnitOfWork uow(db);
  return core::sub_admins().first(uow, "WHERE panel_path = :p ORDER BY id", {{"p", *path}});
}

namespace {

// A page of the path's own sub-admin: shown to its own open session (the path kept in the
// session); any other session is emptied, and every visitor but that one goes to the path's
// login.
http::Response own_page(http::Request& request, const Panel& panel, const PageBuilder& page) {
  core::SubAdmin row = resolve(request, panel);
  http::Session& session = http::session(request);
  if (!logged_in(session)) return to_login(row);
  if (!session_of(session, row)) {
    session.clear();
    return to_login(row);
  }
  if (!sub_admin_account_open(row)) {
    session.clear();
    http::flash(request, ACCOUNT_DISABLED_MESSAGE, "error");
    return to_login(row);
  }
  session.set("sub_admin_panel_path", *row.panel_path);
  return page(request);
}

}  // namespace

http::Response sub_admin_panel_home(http::Request& request, const Panel& panel) {
  return own_page(request, panel, panel.role_pages().sub_admin);
}

http::Response sub_admin_panel_tickets(http::Request& request, const Panel& panel) {
  return own_page(request, panel, [&panel](http::Request& r) { return tickets_page(r, panel); });
}

http::Response sub_admin_panel_login(http::Request& request, const Panel& panel,
                                     SignInChecks& checks) {
  core::SubAdmin row = resolve(request, panel);
  http::Session& session = http::session(request);
  if (logged_in(session)) {
    if (session_of(session, row)) {
      session.set("sub_admin_panel_path", *row.panel_path);
      return http::Response::redirect(core::sub_admin_panel_url(session.data()));
    }
    session.clear();
  }
  if (request.method != "POST") return login_page(request, panel, row);

  std::string typed_name = request.form().value("username");
  LoginGate gate(request, typed_name, checks);
  if (gate.refusal()) return refuse(request, panel, row, *gate.refusal());

  std::string username = pytext::strip(typed_name);
  std::string password = pytext::strip(request.form().value("password"));
  // The hash is checked whatever the name, so that a wrong name costs as much as a wrong
  // password and the answer's delay never tells whose panel this is.
  std::optional<bool> password_matches = gate.check_password(row.password_hash, password);
  if (!password_matches) return refuse(request, panel, row, *gate.refusal());
  if (username != row.username || !*password_matches) {
    gate.failed();
    return refuse(request, panel, row, INVALID_CREDENTIALS_MESSAGE);
  }
  gate.succeeded();
  http::Response signed_in = perform_sub_admin_login(request, panel, row);
  gate.remember_device(request, signed_in);
  return signed_in;
}

}  // namespace tarvo::web
