#include "web/request/node_view_access.hpp"

#include <string>

#include "web/request/csrf.hpp"
#include "web/request/guards.hpp"
#include "web/request/viewer_scope.hpp"

namespace tarvo::web {

std::optional<http::Response> main_admin_refusal(http::Request& request) {
  core::RequestSession who = audit_session(request);
  if (who.logged_in && who.user_role == "main_admin") return std::nullopt;
  return unauthorized_json();
}

std::optional<http::Response> remote_work_refusal(http::Request& request) {
  if (auto refused = main_admin_refusal(request)) return refused;
  return csrf_header_protect(request);
}

http::Guard node_remote_work_guard() {
  return remote_work_refusal;
}

}  // namespace tarvo::web
