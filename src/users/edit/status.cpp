// The status step of a user edit: whether the user is within its time and its data limit, the
// operator's manual disable or enable, the automatic reasons, the one store of the edited row,
// and whether the user counts as enabled afterwards.
#include <algorithm>
#include <array>
#include <string_view>

#include "base/timeutil.hpp"
#include "users/edit/steps.hpp"
#include "users/value_parsers.hpp"

namespace tarvo::users {
namespace {

using timeutil::DateTime;

// An open-ended disable ends this many days after it was set.
constexpr int64_t kDisableHorizonDays = 3650;

constexpr const char* kManualDisable = "MANUAL_DISABLE";
constexpr const char* kDataLimit = "DATA_LIMIT_EXCEEDED";
constexpr const char* kExpired = "EXPIRED";

// Reasons an edit never re-evaluates: they end by hand or by their own rules.
constexpr std::array<std::string_view, 8> kBlockedReasons = {
    "MANUAL_DISABLE",    "MANUAL",
    "CONNECTION_LIMIT",  "CONNECTION_LIMIT_PENALTY",
    "SUB_ADMIN_QUOTA",   "SUB_ADMIN_NO_BALANCE",
    "SUB_ADMIN_EXPIRED", "SUB_ADMIN_DISABLED"};

bool blocked(const std::optional<std::string>& reason) {
  return reason && std::find(kBlockedReasons.begin(), kBlockedReasons.end(), *reason) !=
                       kBlockedReasons.end();
}

std::string active_or(const std::optional<std::string>& reason) {
  return reason && !reason->empty() ? *reason : std::string("active");
}

void disable(core::User& user, const char* reason) {
  user.disabled_until = timeutil::add_days(timeutil::now_local(), kDisableHorizonDays);
  user.disable_reason = reason;
}

bool within_time(const core::User& user, const DateTime& now) {
  if (user.activation_type == "fixed_date") return !user.expiry_date || *user.expiry_date > now;
  if (user.activation_type == "flexible_days" && user.first_connection_at &&
      user.pending_activation_days && *user.pending_activation_days != 0) {
    return timeutil::add_days(*user.first_connection_at, *user.pending_activation_days) > now;
  }
  return true;
}

void edit_manual_state(EditRun& run) {
  const Json* value = run.find("is_disabled");
  if (!value) return;
  core::User& user = run.user;
  const std::optional<std::string> reason = user.disable_reason;
  if (truthy_value(*value)) {
    if (reason == kManualDisable) return;
    disable(user, kManualDisable);
    std::string old = active_or(reason);
    run.changes.record("disable_reason", "disabled: MANUAL_DISABLE (was " + old + ")", old,
                       kManualDisable);
  } else if (reason == kManualDisable || reason == "MANUAL") {
    user.disabled_until.reset();
    user.disable_reason.reset();
    run.changes.record("disable_reason", "enabled: Manual disable removed (was " + *reason + ")",
                       *reason, "active");
  }
}

void edit_automatic_reason(EditRun& run) {
  core::User& user = run.user;
  run.just_auto_enabled_from_disabled = false;
  const std::optional<std::string> reason = user.disable_reason;
  if (blocked(reason)) return;
  if (run.is_time_valid && run.is_volume_valid) {
    user.disable_reason.reset();
    user.disabled_until.reset();
    if (reason) {
      run.just_auto_enabled_from_disabled = true;
      run.changes.record("disable_reason", "disable_reason: " + *reason + " -> None (auto-enabled)",
                         *reason, "None");
    }
    return;
  }
  const char* now_reason = run.is_volume_valid ? kExpired : kDataLimit;
  disable(user, now_reason);
  if (reason == now_reason) return;
  std::string old = active_or(reason);
  run.changes.record("disable_reason", "disable_reason: " + old + " -> " + std::string(now_reason),
                     old, now_reason);
}

}  // namespace

void edit_status_and_store(EditRun& run) {
  core::User& user = run.user;
  run.is_time_valid = within_time(user, timeutil::now_local());
  run.is_volume_valid = !user_is_data_limited_now(&user);
  edit_manual_state(run);
  edit_automatic_reason(run);
  store_staged(run);
  run.is_user_enabled_now =
      !user.disable_reason && !user.disabled_until && run.is_time_valid && run.is_volume_valid;
}

}  // namespace tarvo::users
