#include "web/users/api/toggle.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/user_log.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "users/disable.hpp"
#include "users/edit/user_edit.hpp"
#include "users/enable.hpp"
#include "users/status.hpp"
#include "users/sub_admins/rules.hpp"
#include "users/unreached_nodes.hpp"
#include "web/request/api_performer.hpp"
#include "web/request/api_scope.hpp"
#include "web/request/panel.hpp"
#include "web/request/user_scope.hpp"

namespace tarvo::web {
namespace {

http::Response switched(bool success, const char* message, bool is_active) {
  return http::Response::json(
      {{"success", success}, {"message", message}, {"is_active", is_active}});
}

// A sub-admin's key may not enable a user once its owner holds as many users as its limit.
bool over_user_limit(db::UnitOfWork& uow, const ApiIdentity& identity) {
  std::optional<core::SubAdmin> owner = core::sub_admin_of(uow, identity.sub_admin_id);
  if (!owner || !owner->max_users_limit) return false;
  return core::count_users_of(uow, owner->id) >= *owner->max_users_limit;
}

std::string reason_or(const std::optional<std::string>& reason, const char* otherwise) {
  return reason && !reason->empty() ? *reason : otherwise;
}

}  // namespace

http::Response api_toggle_user(http::Request& request, const UserCreationServices& services) {
  const double started = timeutil::now();
  const ApiIdentity caller = api_identity(request);
  const users::NodeViewer viewer =
      users::NodeViewer::of(caller.user_role.value_or(""), caller.sub_admin_id);
  db::Database& db = services.panel.db();
  const std::string username = request.view_args["username"];
  std::optional<core::User> found;
  std::string performer;
  std::optional<exec::KeyLocks::Guard> edit_lock;
  {
    db::UnitOfWork uow(db);
    found = find_user_by_name(uow, username);
    if (!found || !api_key_sees_user(request, *found)) return api_user_not_found();
    // The direction holds until the switch is made: no other edit of the user runs meanwhile.
    // No connection is held while the lock is waited for (the batch that holds it needs one),
    // and the user is read again as the last edit left it.
    uow.release();
    edit_lock.emplace(users::lock_user_edit(found->id));
    const ApiIdentity identity = api_identity(request);
    if (identity.user_role == "sub_admin" && !users::is_user_active(uow, username) &&
        over_user_limit(uow, identity)) {
      return http::Response::json(
          {{"success", false},
           {"message", "Sub-admin user limit exceeded. Cannot enable more users."}},
          403);
    }
    performer = api_performer_name(uow, request);
  }

  try {
    // The operations open their own units of work; each step here has one of its own.
    db::UnitOfWork uow(db);
    const bool active = users::is_user_active(uow, username);
    std::optional<core::User> user = core::users().get(uow, found->id);
    if (!user) throw std::runtime_error("User " + username + " no longer exists");
    const std::optional<std::string> old_reason = user->disable_reason;
    if (active) {
      uow.commit();
      // A user its reseller's hold marked gets a reason of the operator's own, so the end of the
      // hold leaves it off.
      const std::optional<std::string> own = users::operator_disable_reason(old_reason);
      users::DisableOutcome outcome = users::disable_user_outcome(
          db, services.node_session, username, own ? pyjson::Json(*own) : pyjson::Json());
      if (!outcome.stored) {
        // The database did not take the disable (the panel's log says why): the user is as it
        // was, and no line says otherwise.
        return switched(false, "Disable failed", true);
      }
      users::add_unreached_node_warnings(db, services.node_session, *user, outcome.failures,
                                         started, viewer);
      core::log_user_action(uow, nullptr, username, "MANUAL_DISABLE",
                            "User disabled via API. Old reason: " + reason_or(old_reason, "active"),
                            {.performed_by = performer});
      if (!outcome.failures.empty()) {
        // Disabled, with a server that kept the user's access: said beside it.
        return http::Response::json(
            {{"success", true},
             {"message", users::outcome_text("User disabled", outcome.failures)},
             {"is_active", false},
             {"warnings", outcome.failures}});
      }
      return switched(true, "User disabled", false);
    }
    const core::User stored = *user;
    user->disabled_until.reset();
    core::users().update_changed(uow, *user, stored);
    uow.commit();
    users::EnableOutcome outcome =
        users::enable_user_outcome(db, services.node_session, services.live, username);
    const bool result = outcome.stored;
    if (result)
      users::add_unreached_node_warnings(db, services.node_session, *user, outcome.failures,
                                         started, viewer);
    if (result) {
      core::log_user_action(
          uow, nullptr, username, "MANUAL_ENABLE",
          "User enabled via API. Old reason: " + reason_or(old_reason, "disabled"),
          {.performed_by = performer});
    }
    // A user whose time has run out or whose data is used up stays off: said as the panel says it.
    const bool held = result && outcome.hold.holds();
    if (result && (held || !outcome.failures.empty())) {
      // Enabled, with a part left undone or a hold that stays: said beside it.
      const std::string done = held ? users::enabled_words(outcome.hold) : "User enabled";
      pyjson::Json answer = {{"success", true},
                             {"message", users::outcome_text(done, outcome.failures)},
                             {"is_active", !held}};
      if (!outcome.failures.empty()) answer["warnings"] = outcome.failures;
      return http::Response::json(answer);
    }
    return switched(result, result ? "User enabled" : "Enable failed", result);
  } catch (const std::exception& e) {
    log::error("Error toggling user {}: {}", log::shown(username), e.what());
    return http::Response::json({{"success", false}, {"message", db::shown_error_text(e)}}, 500);
  }
}

}  // namespace tarvo::web
