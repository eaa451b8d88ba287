#include "web/nodes/api/access.hpp"

#include "web/request/panel.hpp"

namespace tarvo::web {

std::optional<http::Response> refuse_unless_main_admin_key(const http::Request& request) {
  if (api_identity(request).user_role == "main_admin") return std::nullopt;
  return http::Response::json(
      {{"success", false}, {"message", "Permission denied: Main admin API key required."}}, 403);
}

}  // namespace tarvo::web
