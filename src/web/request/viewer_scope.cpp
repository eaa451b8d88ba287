#include "web/request/viewer_scope.hpp"

namespace tarvo::web {

http::Response unauthorized_json() {
  return http::Response::json({{"success", false}, {"message", "Unauthorized"}}, 401);
}

ViewerScope ViewerScope::of(const core::RequestSession& viewer) {
  if (viewer.user_role != "sub_admin") return {};
  return {false, viewer.sub_admin_id};
}

std::string ViewerScope::where_clause(db::Params& params) const {
  if (everyone) return "";
  if (!sub_admin_id) return "WHERE 1 = 0";
  params.emplace_back("scope_owner", *sub_admin_id);
  return "WHERE sub_admin_id = :scope_owner";
}

std::string ViewerScope::key() const {
  if (everyone) return "*";
  return sub_admin_id ? std::to_string(*sub_admin_id) : "";
}

}  // namespace tarvo::web
