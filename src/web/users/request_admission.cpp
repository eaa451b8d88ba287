#include "web/users/request_admission.hpp"

#include <optional>

#include "core/model/users.hpp"
#include "web/request/guards.hpp"
#include "web/request/user_scope.hpp"
#include "web/subpage/token.hpp"

namespace tarvo::web {

UserAdmission admit_user_request(http::Request& request, db::Database& db,
                                 const std::string& secret_key, const std::string& username) {
  db::UnitOfWork uow(db);
  const core::RequestSession viewer = audit_session(request);
  if (viewer.logged_in) {
    std::optional<core::User> user = find_user_by_name(uow, username);
    if (user && may_manage_user(viewer, *user)) return UserAdmission::session;
  }
  const std::string* token = request.args().get("token");
  if (!token) return UserAdmission::refused;
  TokenCheck check = check_subpage_token(uow, request, secret_key, username, *token);
  return check.outcome == TokenCheck::Outcome::admitted ? UserAdmission::token
                                                        : UserAdmission::refused;
}

}  // namespace tarvo::web
