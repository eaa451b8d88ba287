#include "web/users/file_access.hpp"

#include <optional>

#include "core/model/users.hpp"
#include "web/request/guards.hpp"
#include "web/request/user_scope.hpp"
#include "web/subpage/token.hpp"

namespace tarvo::web {
namespace {

bool session_may_fetch(db::UnitOfWork& uow, const core::RequestSession& viewer,
                       const core::User& user) {
  if (!viewer.logged_in) return false;
  if (viewer.user_role == "main_admin") return true;
  if (viewer.user_role != "sub_admin" || !may_manage_user(viewer, user)) return false;
  std::optional<core::SubAdmin> owner = core::sub_admins().get(uow, *viewer.sub_admin_id);
  return owner && sub_admin_account_open(*owner);
}

}  // namespace

bool may_fetch_user_files(http::Request& request, db::UnitOfWork& uow,
                          const std::string& secret_key, const std::string& username) {
  const core::RequestSession viewer = audit_session(request);
  if (viewer.logged_in) {
    std::optional<core::User> user = find_user_by_name(uow, username);
    if (user && session_may_fetch(uow, viewer, *user)) return true;
  }
  const std::string* token = request.args().get("token");
  if (!token) return false;
  return check_subpage_token(uow, request, secret_key, username, *token).outcome ==
         TokenCheck::Outcome::admitted;
}

}  // namespace tarvo::web
