#include "web/request/api_scope.hpp"

#include "web/request/api_performer.hpp"
#include "web/request/panel.hpp"
#include "web/request/user_scope.hpp"

namespace tarvo::web {

ViewerScope api_key_scope(const http::Request& request) {
  const ApiIdentity identity = api_identity(request);
  return ViewerScope::of({true, identity.user_role.value_or(""), identity.sub_admin_id});
}

bool api_key_sees_user(const http::Request& request, const core::User& user) {
  const ViewerScope scope = api_key_scope(request);
  return scope.everyone || (scope.sub_admin_id && user.sub_admin_id == scope.sub_admin_id);
}

std::optional<ApiUserTarget> api_user_target(const http::Request& request, db::Database& db,
                                             const std::string& username) {
  db::UnitOfWork uow(db);
  std::optional<core::User> user = find_user_by_name(uow, username);
  if (!user || !api_key_sees_user(request, *user)) return std::nullopt;
  return ApiUserTarget{std::move(*user), api_performer_name(uow, request)};
}

http::Response api_user_not_found() {
  return http::Response::json(
      {{"success", false}, {"message", "User not found or permission denied"}}, 404);
}

std::string api_request_base_url(const http::Request& request) {
  std::string host = request.header("Host");
  while (host.ends_with('/')) host.pop_back();
  return std::string(request.secure ? "https" : "http") + "://" +
         (host.empty() ? "localhost" : host);
}

}  // namespace tarvo::web
