#include "web/node_view_access.hpp"

#include <string>

#include "base/crypto.hpp"
#include "http/session.hpp"
#include "web/csrf.hpp"
#include "web/guards.hpp"
#include "web/viewer_scope.hpp"

namespace tarvo::web {

std::optional<http::Response> main_admin_refusal(http::Request& request) {
  core::RequestSession who = audit_session(request);
  if (who.logged_in && who.user_role == "main_admin") return std::nullopt;
  return unauthorized_json();
}

std::optional<http::Response> remote_work_refusal(http::Request& request) {
  if (auto refused = main_admin_refusal(request)) return refused;
  const std::optional<std::string> held = http::session(request).get_string(CSRF_SESSION_KEY);
  const std::string sent = request.header("X-CSRFToken");
  if (held && !held->empty() && !sent.empty() && crypto::constant_time_equals(sent, *held)) {
    return std::nullopt;
  }
  return http::Response::json({{"success", false}, {"message", CSRF_SCRIPT_MESSAGE}}, 403);
}

}  // namespace tarvo::web
