#include "web/users/traffic_reset.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/traffic_state.hpp"
#include "core/user_log.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "protocols/l2tp_cisco/disconnect.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "protocols/wireguard/wg1/user_keys.hpp"
#include "users/data_record.hpp"
#include "users/display_filters.hpp"
#include "users/edit/user_edit.hpp"
#include "users/enable.hpp"
#include "users/main_disconnect.hpp"
#include "users/node_disconnect.hpp"
#include "users/status.hpp"
#include "users/traffic/counted_ends.hpp"
#include "web/request/guards.hpp"
#include "web/request/user_scope.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

bool reset_may_reenable(const std::optional<std::string>& reason) {
  return !reason || std::none_of(RESET_BLOCKED_REASONS.begin(), RESET_BLOCKED_REASONS.end(),
                                 [&](const char* blocked) { return *reason == blocked; });
}

core::User user_by_name(db::Database& db, const std::string& username) {
  db::UnitOfWork uow(db);
  std::optional<core::User> user = find_user_by_name(uow, username);
  if (!user) throw std::runtime_error("User not found");
  return *user;
}

// Counters to zero and a data-limit disable lifted, committed, then audited. The row is the one
// the database holds now. Returns it as written.
core::User zero_counters(db::Database& db, const TrafficResetAudit& audit,
                         const std::string& username) {
  db::UnitOfWork uow(db);
  uow.begin_write();
  std::optional<core::User> user = find_user_by_name(uow, username);
  if (!user) throw std::runtime_error("User not found");
  const int64_t old_download = user->download_bytes.value_or(0);
  const int64_t old_upload = user->upload_bytes.value_or(0);
  const bool lift = user->disable_reason == std::optional<std::string>("DATA_LIMIT_EXCEEDED");
  // Only the columns of the reset: the rest of the row may be moving meanwhile.
  db::execute(uow,
              "UPDATE " + db::quote_identifier("user") +
                  " SET download_bytes = 0, upload_bytes = 0, total_used_bytes = 0,"
                  " last_session_download = 0, last_session_upload = 0, last_updated = :now" +
                  (lift ? ", disabled_until = NULL, disable_reason = NULL" : "") +
                  " WHERE id = :id",
              {{"now", timeutil::now_local()}, {"id", user->id}});
  user->download_bytes = user->upload_bytes = user->total_used_bytes = 0;
  user->last_session_download = user->last_session_upload = 0;
  if (lift) {
    user->disabled_until.reset();
    user->disable_reason.reset();
  }
  if (user->enable_wg1 && !wireguard::ensure_user_wg1_credentials(uow, *user)) {
    throw std::runtime_error("Failed to generate WireGuard credentials");
  }
  uow.commit();
  // The audit writer reads before it writes: on SQLite it holds the write lock from the start.
  uow.begin_write();
  core::log_user_action(uow, audit.viewer, username, "RESET_TRAFFIC",
                        audit.details_prefix + ". Previous: Download=" +
                            users::format_bytes(static_cast<double>(old_download)) +
                            ", Upload=" + users::format_bytes(static_cast<double>(old_upload)),
                        {.performed_by = audit.performed_by});
  return *user;
}

bool is_expired(db::Database& db, const std::string& username) {
  db::UnitOfWork uow(db);
  return users::is_user_expired(uow, username);
}

}  // namespace

void end_user_sessions_everywhere(db::Database& db, httpclient::Client& node_session,
                                  const std::string& username) {
  users::disconnect_user(db, username);
  l2tp_cisco::disconnect_l2tp_user_local(username);
  l2tp_cisco::disconnect_cisco_user(username);
  users::disconnect_user_on_all_nodes(db, node_session, username);
}

void forget_user_session_state(const std::string& username, double reset_at) {
  traffic::note_traffic_resets({username}, reset_at);
  core::with_traffic_state_map([&](core::TrafficStateMap& state) { state.erase(username); });
  core::save_traffic_state();
}

TrafficResetDone reset_traffic_of(db::Database& db, httpclient::Client& node_session,
                                  http::socketio::Server* live, const core::User& found,
                                  const TrafficResetAudit& audit) {
  const std::string& username = found.username;
  const double reset_at = timeutil::now();
  end_user_sessions_everywhere(db, node_session, username);
  forget_user_session_state(username, reset_at);

  exec::KeyLocks::Guard edit_lock = users::lock_user_edit(found.id);
  TrafficResetDone done{false, zero_counters(db, audit, username)};
  if (!is_expired(db, username) && reset_may_reenable(done.user.disable_reason)) {
    // enable_user opens its own units of work and does not take the edit lock.
    users::EnableOutcome enabled =
        users::enable_user_outcome(db, node_session, live, username, audit.viewer);
    if (!enabled.stored) {
      throw std::runtime_error("Traffic reset succeeded but user re-enable failed");
    }
    // Its time ran out meanwhile: the enable kept it off, as the tick would.
    done.user_re_enabled = !enabled.hold.holds();
    done.failures = std::move(enabled.failures);
  }
  done.user = user_by_name(db, username);
  // The enable added the wg1 peer already where it could; a failure there is told once.
  if (done.user.enable_wg1 && done.user_re_enabled && done.failures.empty() &&
      !wireguard::manage_wg1_user_local_single(db, username, done.user.wg1_public_key.value_or(""),
                                               done.user.wg1_ip.value_or(""), "add")) {
    done.failures.push_back(
        "WireGuard could not be updated: the main server's wg1 did not take the user's peer.");
  }
  return done;
}

http::Response reset_user_traffic(http::Request& request, db::Database& db,
                                  httpclient::Client& node_session, http::socketio::Server* live) {
  const std::string username = request.view_args["username"];
  const core::RequestSession viewer = audit_session(request);
  std::optional<core::User> found;
  {
    db::UnitOfWork uow(db);
    found = find_user_by_name(uow, username);
  }
  if (!found) return http::Response::json({{"success", false}, {"message", "User not found"}}, 404);
  if (!may_manage_user(viewer, *found)) {
    return http::Response::json({{"success", false}, {"message", "Permission denied"}}, 403);
  }

  try {
    log::info("ResetTraffic: Initiating reset for '{}'.", log::shown(username));
    TrafficResetDone done = reset_traffic_of(db, node_session, live, *found, {.viewer = &viewer});
    const std::string message = "Traffic successfully reset for '" + username + "'.";
    Json reply = {{"success", true},
                  {"message", done.failures.empty()
                                  ? message
                                  : users::outcome_text(message.substr(0, message.size() - 1) +
                                                            " and the user enabled",
                                                        done.failures)},
                  {"user_re_enabled", done.user_re_enabled},
                  {"updated_user_status", users::get_user_data_dict(done.user)}};
    if (!done.failures.empty()) reply["warnings"] = done.failures;
    return http::Response::json(reply);
  } catch (const std::exception& e) {
    log::write_exception(
        log::Level::error,
        "ResetTraffic Error for " + log::shown(username) + ": " + std::string(e.what()), e);
    return http::Response::json({{"success", false}, {"message", db::shown_error_text(e)}}, 500);
  }
}

}  // namespace tarvo::web
