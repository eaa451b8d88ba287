#include "web/request/login.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "core/panel_paths.hpp"
#include "http/session.hpp"
#include "web/request/entry.hpp"
#include "web/request/login_gate.hpp"
#include "web/request/session_timeout.hpp"
#include "web/request/sub_admin_login.hpp"

namespace tarvo::web {
namespace {

// A hash of a random password in the scheme of the stored sub-admin hashes, made once. An
// unknown name is checked against it, so that it costs as much as a known one.
const std::string& unknown_user_hash() {
  static const std::string hash = crypto::generate_password_hash(crypto::token_hex(16));
  return hash;
}

}  // namespace

MainAdminCredentials main_admin_credentials(const std::string& default_password) {
  MainAdminCredentials out;
  if (const char* name = std::getenv("ADMIN_USERNAME")) out.username = name;
  const char* password = std::getenv("ADMIN_PASSWORD");
  std::string text = password ? std::string(password) : default_password;
  if (text.empty()) return out;
  // The password change writes the digest into the unit; a clear-text password (an older unit,
  // the installation default) is hashed here.
  const bool digest = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                      });
  out.password_hash = digest ? text : crypto::sha256_hex(text);
  return out;
}

bool login_nonblocking(const http::Request& request) {
  return (request.method == "GET" || request.method == "HEAD") &&
         !request.cookies().get(http::SESSION_COOKIE_NAME);
}

http::Response login(http::Request& request, const Panel& panel, const MainAdminCredentials& admin,
                     SignInChecks& checks) {
  http::Session& session = http::session(request);
  const pyjson::Json* in = session.get("logged_in");
  if (in && pytext::truthy(*in)) return redirect_based_on_role(request, panel);
  if (request.method != "POST") return panel.render_reusable(request, "login.html");

  std::string username = pytext::strip(request.form().value("username"));
  std::string password = pytext::strip(request.form().value("password"));
  LoginGate gate(request, request.form().value("username"), checks);
  if (gate.refusal()) {
    http::flash(request, *gate.refusal(), "error");
    return panel.render(request, "login.html");
  }

  if (admin.password_hash && username == admin.username &&
      crypto::constant_time_equals(crypto::sha256_hex(password), *admin.password_hash)) {
    session.clear();
    gate.succeeded();
    apply_session_timeout(panel);
    session.set_permanent(true);
    session.set("logged_in", true);
    session.set("username", username);
    session.set("user_role", "main_admin");
    http::Response signed_in = http::Response::redirect(core::panel_url(""));
    gate.remember_device(request, signed_in);
    return signed_in;
  }

  std::optional<core::SubAdmin> row;
  {
    db::UnitOfWork uow(panel.db());
    row = core::sub_admins().first(uow, "WHERE username = :u ORDER BY id", {{"u", username}});
  }
  // No row: the dummy hash is checked, and refuses.
  std::optional<bool> matches =
      gate.check_password(row ? row->password_hash : unknown_user_hash(), password);
  if (!matches) {
    http::flash(request, *gate.refusal(), "error");
    return panel.render(request, "login.html");
  }
  if (row && *matches) {
    gate.succeeded();
    http::Response signed_in = perform_sub_admin_login(request, panel, row);
    gate.remember_device(request, signed_in);
    return signed_in;
  }
  gate.failed();
  http::flash(request, INVALID_CREDENTIALS_MESSAGE, "error");
  return panel.render(request, "login.html");
}

}  // namespace tarvo::web
