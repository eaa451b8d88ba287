#include "web/request/user_scope.hpp"

namespace tarvo::web {

std::optional<core::User> find_user_by_name(db::UnitOfWork& uow, const std::string& username) {
  return core::users().first(uow, "WHERE username = :u", {{"u", username}});
}

bool may_manage_user(const core::RequestSession& viewer, const core::User& user) {
  if (viewer.user_role != "sub_admin") return true;
  return viewer.sub_admin_id && user.sub_admin_id && *viewer.sub_admin_id == *user.sub_admin_id;
}

}  // namespace tarvo::web
