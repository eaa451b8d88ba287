#include "web/users/api/delete.hpp"

#include <exception>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "db/error_text.hpp"
#include "web/request/api_scope.hpp"
#include "web/request/reply.hpp"
#include "web/users/delete_user.hpp"

namespace tarvo::web {

http::Response api_delete_user(http::Request& request, db::Database& db,
                               httpclient::Client& node_session) {
  const std::string username = request.view_args["username"];
  try {
    const std::optional<ApiUserTarget> target = api_user_target(request, db, username);
    if (!target) return api_user_not_found();
    const UserDeletion done = delete_user_and_clean_up(
        db, node_session, target->user,
        [&request](const core::User& row) { return api_key_sees_user(request, row); },
        {.details = "User '" + username + "' deleted via API",
         .performed_by = target->performer,
         .log_prefix = "API: "});
    if (done != UserDeletion::deleted) return api_user_not_found();
    return reply(200, "User deleted. Disconnection in progress...");
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         "API Error deleting user " + log::shown(username) + ": " + e.what(), e);
    return reply(500, std::string("Failed to delete user: ") + db::shown_error_text(e));
  }
}

}  // namespace tarvo::web
