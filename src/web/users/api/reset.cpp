#include "web/users/api/reset.hpp"

#include <exception>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "db/error_text.hpp"
#include "users/data_record.hpp"
#include "users/enable.hpp"
#include "web/request/api_scope.hpp"
#include "web/users/traffic_reset.hpp"

namespace tarvo::web {

http::Response api_reset_user_traffic(http::Request& request, db::Database& db,
                                      httpclient::Client& node_session,
                                      http::socketio::Server* live) {
  const std::string username = request.view_args["username"];
  const std::optional<ApiUserTarget> target = api_user_target(request, db, username);
  if (!target) return api_user_not_found();
  try {
    TrafficResetDone done = reset_traffic_of(
        db, node_session, live, target->user,
        {.details_prefix = "Traffic reset via API", .performed_by = target->performer});
    // A re-enable that was stored but left a part undone says so beside the reset.
    const std::string message =
        done.failures.empty()
            ? "Traffic reset for '" + username + "'."
            : users::outcome_text("Traffic reset for '" + username + "' and the user enabled",
                                  done.failures);
    pyjson::Json reply = {{"success", true},
                          {"message", message},
                          {"user_re_enabled", done.user_re_enabled},
                          {"updated_user_status", users::get_user_data_dict(done.user)}};
    if (!done.failures.empty()) reply["warnings"] = done.failures;
    return http::Response::json(reply);
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         "API reset traffic failed for " + log::shown(username) + ": " + e.what(),
                         e);
    return http::Response::json({{"success", false}, {"message", db::shown_error_text(e)}}, 500);
  }
}

}  // namespace tarvo::web
