#include "web/users/renew_user.hpp"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/rules/rows.hpp"
#include "core/user_log.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "http/error.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "protocols/wireguard/wg1/user_keys.hpp"
#include "users/data_record.hpp"
#include "users/edit/user_edit.hpp"
#include "users/enable.hpp"
#include "users/sub_admins/rules.hpp"
#include "users/unreached_nodes.hpp"
#include "users/value_parsers.hpp"
#include "web/request/guards.hpp"
#include "web/request/user_scope.hpp"
#include "web/settings/port_forwards.hpp"
#include "web/users/after_commit.hpp"
#include "web/users/traffic_reset.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// Months whose days fit the 32-bit pending day count (dates past year 9999 fail in add_days).
constexpr int64_t MAX_MONTHS = 999999999 / 30;

struct Renewal {
  int64_t months = 1;
  bool reset_traffic = false;
  bool reset_expiry = false;
  int64_t days() const { return months * 30; }
};

http::Response refusal(int status, const char* message) {
  return http::Response::json({{"success", false}, {"message", message}}, status);
}

// The body as an object: none at all, or a false value, is {}; a body that is not JSON fails
// with the web layer's refusal text.
Json body_of(const http::Request& request) {
  if (pytext::strip(request.data()).empty()) return Json::object();
  Json body;
  try {
    body = request.json();
  } catch (const http::HttpError& refused) {
    throw std::runtime_error(std::string(refused.what()) + ": " + refused.description());
  }
  if (!pytext::truthy(body)) return Json::object();
  if (!body.is_object()) throw std::runtime_error("Request body must be a JSON object");
  return body;
}

Renewal read_renewal(const http::Request& request) {
  const Json body = body_of(request);
  Renewal renewal;
  if (auto it = body.find("duration_months"); it != body.end()) {
    renewal.months = port_number(*it);  // Python's int(): 2.9 is 2, "2.5" fails
  }
  if (std::llabs(renewal.months) > MAX_MONTHS) throw std::out_of_range("date value out of range");
  if (auto it = body.find("reset_traffic"); it != body.end()) {
    renewal.reset_traffic = users::truthy_value(*it);
  }
  if (auto it = body.find("reset_expiry"); it != body.end()) {
    renewal.reset_expiry = users::truthy_value(*it);
  }
  return renewal;
}

// The renewal's changes to the row (steps of the traffic counters, validity and disable state).
void renew_row(core::User& user, const Renewal& renewal, const timeutil::DateTime& now) {
  if (renewal.reset_traffic) {
    user.download_bytes = user.upload_bytes = user.total_used_bytes = 0;
    user.last_session_download = user.last_session_upload = 0;
    user.last_updated = now;
  }
  if (renewal.reset_expiry) {
    user.activation_type = "flexible_days";
    user.pending_activation_days = static_cast<int>(renewal.days());
    user.expiry_date.reset();
    user.first_connection_at.reset();
  } else {
    user.activation_type = "fixed_date";
    user.pending_activation_days.reset();
    if (user.expiry_date && *user.expiry_date > now) {
      user.expiry_date = timeutil::add_days(*user.expiry_date, renewal.days());
    } else {
      timeutil::DateTime end = timeutil::add_days(now, renewal.days());
      end.hour = 23;
      end.minute = 59;
      end.second = 59;
      user.expiry_date = end;
    }
  }
  user.disabled_until.reset();
  user.disable_reason.reset();
}

std::string audit_details(const Renewal& renewal, const core::User& user) {
  auto word = [](bool value) { return value ? "True" : "False"; };
  return "Renewed for " + std::to_string(renewal.months) +
         " month(s). Traffic reset: " + word(renewal.reset_traffic) +
         ". Expiry reset: " + word(renewal.reset_expiry) + ". New expiry: " +
         (user.expiry_date ? timeutil::strftime(*user.expiry_date, "%Y-%m-%d")
                           : "Flexible (" + std::to_string(renewal.days()) + " days)");
}

// The sub-admin of the session may renew: its own account can still serve users.
bool seller_may_renew(db::Database& db, const core::RequestSession& viewer) {
  if (viewer.user_role != "sub_admin") return true;
  db::UnitOfWork uow(db);
  std::optional<core::SubAdmin> seller = core::sub_admin_of(uow, viewer.sub_admin_id);
  return seller && users::sub_admin_can_serve(*seller);
}

// The user's record after the renewal and each part that could not be brought in line.
struct Renewed {
  Json record;
  std::vector<std::string> failures;
  // What keeps the renewed user off all the same (a data limit the renewal left used up).
  users::EnableHold hold{};
};

Renewed renew(const UserCreationServices& services, const core::RequestSession& viewer,
              const core::User& found, const Renewal& renewal) {
  const double started = timeutil::now();
  db::Database& db = services.panel.db();
  const std::string& username = found.username;
  if (renewal.reset_traffic) {
    end_user_sessions_everywhere(db, services.node_session, username);
    forget_user_session_state(username, started);
  }

  core::User stored;
  {
    db::UnitOfWork uow(db);
    uow.begin_write();
    std::optional<core::User> user = core::users().get(uow, found.id);
    if (!user) throw std::runtime_error("User not found.");
    const core::User before = *user;
    renew_row(*user, renewal, timeutil::now_local());
    if (auto refused = rules::changed_refusal(core::users(), *user, before)) {
      throw std::invalid_argument(refused->message);
    }
    core::users().update_changed(uow, *user, before);
    if (user->enable_wg1 && !wireguard::ensure_user_wg1_credentials(uow, *user)) {
      throw std::runtime_error("Failed to generate WireGuard credentials");
    }
    uow.commit();
    stored = *user;
    // The audit writer reads before it writes: on SQLite it holds the write lock from the start.
    uow.begin_write();
    core::log_user_action(uow, &viewer, username, "RENEW", audit_details(renewal, *user));
  }

  // enable_user opens its own units of work and does not take the edit lock. The renewal is
  // committed: a part the enable leaves undone is told beside it, not as a failed renewal.
  users::EnableOutcome enabled =
      users::enable_user_outcome(db, services.node_session, services.live, username, &viewer);
  if (!enabled.stored) {
    enabled.failures.push_back("the user could not be enabled again (the panel's log says why)");
  }
  // The row as it is now, read on a connection of its own; when it cannot be read, the one the
  // renewal stored stands in.
  std::optional<core::User> renewed;
  if (!after_commit(db, enabled.failures, "the renewed user could not be read back",
                    [&](db::UnitOfWork& uow) { renewed = find_user_by_name(uow, username); })) {
    renewed = stored;
  }
  if (!renewed) throw std::runtime_error("User not found after renewal.");
  // The enable added the wg1 peer already where it could; a failure there is told once.
  if (enabled.complete() && !enabled.hold.holds() && renewed->enable_wg1 &&
      !wireguard::manage_wg1_user_local_single(db, username, renewed->wg1_public_key.value_or(""),
                                               renewed->wg1_ip.value_or(""), "add")) {
    enabled.failures.push_back(
        "WireGuard could not be updated: the main server's wg1 did not take the user's peer.");
  }
  // The user's nodes that the renewal could not reach now are named: they get the user back when
  // they answer again.
  users::add_unreached_node_warnings(db, services.node_session, *renewed, enabled.failures, started,
                                     users::NodeViewer::of(viewer.user_role, viewer.sub_admin_id));
  return {users::get_user_data_dict(*renewed), std::move(enabled.failures), enabled.hold};
}

}  // namespace

http::Response renew_user_route(http::Request& request, const UserCreationServices& services) {
  db::Database& db = services.panel.db();
  const std::string username = request.view_args["username"];
  const core::RequestSession viewer = audit_session(request);
  std::optional<core::User> found;
  {
    db::UnitOfWork uow(db);
    found = find_user_by_name(uow, username);
  }
  if (!found) return refusal(404, "User not found.");
  if (!may_manage_user(viewer, *found) || !seller_may_renew(db, viewer)) {
    return refusal(403, "Permission denied.");
  }

  try {
    const Renewal renewal = read_renewal(request);
    exec::KeyLocks::Guard edit_lock = users::lock_user_edit(found->id);
    Renewed renewed = renew(services, viewer, *found, renewal);
    std::string done =
        "User '" + username + "' renewed for " + std::to_string(renewal.months) + " month(s)";
    // Renewed and still held (its data used up): the enable's own words follow.
    if (renewed.hold.holds()) done += ". " + users::enabled_words(renewed.hold);
    if (renewed.failures.empty() && !done.ends_with('.')) done += ".";
    Json reply = {{"success", true},
                  {"message", users::outcome_text(done, renewed.failures)},
                  {"updated_user_status", std::move(renewed.record)}};
    if (!renewed.failures.empty()) reply["warnings"] = renewed.failures;
    return http::Response::json(reply);
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         "Renew Error for " + log::shown(username) + ": " + std::string(e.what()),
                         e);
    return http::Response::json({{"success", false}, {"message", db::shown_error_text(e)}}, 500);
  }
}

}  // namespace tarvo::web
