#include "web/users/toggle.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/panel_paths.hpp"
#include "db/error_text.hpp"
#include "http/session.hpp"
#include "users/data_record.hpp"
#include "users/disable.hpp"
#include "users/edit/user_edit.hpp"
#include "users/enable.hpp"
#include "users/sub_admins/rules.hpp"
#include "users/unreached_nodes.hpp"
#include "web/request/guards.hpp"
#include "web/request/user_scope.hpp"
#include "web/request/viewer_scope.hpp"
#include "web/users/status_figures.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

http::Response refusal(int status, const char* message) {
  return http::Response::json({{"success", false}, {"message", message}}, status);
}

// The user the session may act on, or the refusal: 401, then 404, then 403.
struct Target {
  std::optional<core::User> user;
  std::optional<http::Response> refused;
};

Target target_user(http::Request& request, db::Database& db, const core::RequestSession& viewer) {
  if (!viewer.logged_in) return {std::nullopt, unauthorized_json()};
  db::UnitOfWork uow(db);
  std::optional<core::User> user = find_user_by_name(uow, request.view_args["username"]);
  if (!user) return {std::nullopt, refusal(404, "User not found")};
  if (!may_manage_user(viewer, *user)) return {std::nullopt, refusal(403, "Permission denied.")};
  return {std::move(user), std::nullopt};
}

// What the switch-off stores, read under the user's edit lock: a user its reseller's hold marked
// gets a reason of the operator's own, so the end of the hold leaves it off.
Json own_disable_reason(db::Database& db, int64_t user_id) {
  db::UnitOfWork uow(db);
  std::optional<core::User> stored = core::users().get(uow, user_id);
  std::optional<std::string> reason =
      stored ? users::operator_disable_reason(stored->disable_reason) : std::nullopt;
  return reason ? Json(*reason) : Json();
}

bool asks_for_enable(const http::Request& request) {
  const Json& body = request.json();
  if (!body.is_object()) throw std::runtime_error("the request body is not a JSON object");
  auto it = body.find("isActive");
  return it != body.end() && pytext::truthy(*it);
}

}  // namespace

http::Response toggle_user_status(http::Request& request, const UserCreationServices& services) {
  const double started = timeutil::now();
  db::Database& db = services.panel.db();
  const core::RequestSession viewer = audit_session(request);
  Target target = target_user(request, db, viewer);
  if (target.refused) return std::move(*target.refused);
  const core::User& user = *target.user;
  const bool enable = asks_for_enable(request);

  try {
    // Both operations open their own units of work; nothing of this request is held open.
    exec::KeyLocks::Guard guard = users::lock_user_edit(user.id);
    std::vector<std::string> failures;
    bool stored = false;
    users::EnableHold hold;
    if (enable) {
      users::EnableOutcome outcome = users::enable_user_outcome(
          db, services.node_session, services.live, user.username, &viewer);
      stored = outcome.stored;
      hold = outcome.hold;
      failures = std::move(outcome.failures);
    } else {
      try {
        users::DisableOutcome outcome = users::disable_user_outcome(
            db, services.node_session, user.username, own_disable_reason(db, user.id), &viewer);
        stored = outcome.stored;
        failures = std::move(outcome.failures);
      } catch (const std::exception& e) {
        // A later step failed: the row below says whether the disable itself was stored.
        log::write_exception(
            log::Level::error,
            "Disable of " + log::shown(user.username) + " partly failed: " + e.what(), e);
        failures.push_back(std::string("The servers could not all be updated: ") + e.what());
      }
    }
    std::optional<core::User> updated;
    {
      db::UnitOfWork uow(db);
      updated = find_user_by_name(uow, user.username);
    }
    if (!updated) throw std::runtime_error("User not found after update.");
    // A disable that raised after its database step: the row says whether it was stored.
    if (!enable && !failures.empty()) stored = updated->disabled_until.has_value();
    if (!stored) throw std::runtime_error("Backend operation (enable/disable) failed.");
    // The user's nodes that the switch could not reach now are named: they follow it when they
    // answer again.
    users::add_unreached_node_warnings(
        db, services.node_session, *updated, failures, started,
        users::NodeViewer::of(viewer.user_role, viewer.sub_admin_id));
    Json status = users::get_user_data_dict(*updated);
    const std::string done = enable ? users::enabled_words(hold) : "Disabled";
    Json reply = {{"success", true},
                  {"message", users::outcome_text(done, failures)},
                  {"status", std::move(status)}};
    if (!failures.empty()) reply["warnings"] = failures;
    return http::Response::json(reply);
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         "Error toggling status for " + log::shown(user.username) + ": " + e.what(),
                         e);
    return http::Response::json({{"success", false}, {"message", db::shown_error_text(e)}}, 500);
  }
}

http::Response get_user_nodes(http::Request& request, db::Database& db) {
  Target target = target_user(request, db, audit_session(request));
  if (target.refused) return std::move(*target.refused);
  return http::Response::json(
      {{"success", true}, {"allowed_nodes", allowed_node_texts(*target.user)}});
}

http::Response logout(http::Request& request) {
  http::session(request).clear();
  http::flash(request, "Logged out successfully.", "info");
  return http::Response::redirect(core::panel_url("login"));
}

}  // namespace tarvo::web
