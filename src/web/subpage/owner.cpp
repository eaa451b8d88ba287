#include "web/subpage/owner.hpp"

#include "web/request/guards.hpp"

namespace tarvo::web {

http::Response subpage_refusal(int status, const char* message) {
  return http::Response::json({{"success", false}, {"message", message}}, status);
}

std::variant<SubpageOwner, http::Response> subpage_owner(http::Request& request,
                                                         db::UnitOfWork& uow) {
  const core::RequestSession session = audit_session(request);
  if (session.user_role == "main_admin") return SubpageOwner{};
  if (session.user_role != "sub_admin") return subpage_refusal(403, "Permission denied");
  std::optional<core::SubAdmin> row = core::sub_admin_of(uow, session.sub_admin_id);
  if (!row) return subpage_refusal(404, "Sub-admin not found");
  return SubpageOwner{std::move(row)};
}

}  // namespace tarvo::web
