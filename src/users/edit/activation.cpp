// The activation step of a user edit: fixed-date access with its expiry day, or flexible access
// of a number of usage days counted from the first connection (the traffic accounting starts
// that period; this step only keeps or clears what it set).
#include <initializer_list>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/jalali.hpp"
#include "users/edit/steps.hpp"

namespace tarvo::users {
namespace {

using timeutil::DateTime;

constexpr const char* kFixed = "fixed_date";
constexpr const char* kFlexible = "flexible_days";
constexpr const char* kDaysRequired =
    "Usage Days is required for Flexible activation (a whole number between 1 and 365).";
constexpr const char* kDaysNotWhole = "Usage Days must be a whole number between 1 and 365.";
constexpr const char* kDaysOutOfRange = "pending_activation_days must be between 1 and 365.";

// The order is the precedence when several keys carry a value. fixed_rules also uses the list to
// tell an emptied date from one that was not sent.
const std::initializer_list<const char*> kExpiryKeys = {"expiry_date", "expiry_date_str",
                                                        "edit_expiry_date"};

// The first submitted value of the keys that is not empty (missing, null, "", false, zero).
const Json* first_given(const EditRun& run, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json* value = run.find(key);
    // Empty values are passed over, so a blank field under an earlier key does not hide a filled
    // one under a later key.
    if (value && pytext::truthy(*value)) return value;
  }
  return nullptr;
}

std::string days_text(const std::optional<int>& days) {
  return days ? std::to_string(*days) : "None";
}

std::string day_of(const DateTime& when) {
  return timeutil::strftime(when, timeutil::FMT_DATE);
}

void edit_explicit_type(EditRun& run) {
  const Json* value = run.find("activation_type");
  if (!value) return;
  std::string type = pytext::truthy(*value) ? pytext::strip(pytext::str(*value)) : "";
  // An unknown or empty type is ignored without a message, and the stored type stands.
  if (type != kFixed && type != kFlexible) return;
  const std::optional<std::string> old = run.user.activation_type;
  if (old == type) return;
  run.user.activation_type = type;
  run.changes.record("activation_type",
                     "activation_type: " + (old ? *old : std::string("None")) + " -> " + type,
                     old ? Json(*old) : Json(nullptr), type);
}

// The usage days as submitted: nothing, or the trimmed text with Persian and Arabic-Indic
// digits made ASCII.
std::optional<std::string> submitted_days(const EditRun& run) {
  const Json* value =
      first_given(run, {"edit_pending_activation_days_form", "pending_activation_days_form"});
  if (!value) {
    // Unlike the form keys, this one counts even when falsy, as long as it is not null: a
    // submitted 0 becomes "0" and is refused as out of range instead of being taken as not given.
    value = run.find("pending_activation_days");
    if (value && value->is_null()) value = nullptr;
  }
  if (!value) return std::nullopt;
  return core::normalize_digits(pytext::strip(pytext::str(*value)));
}

std::optional<std::string> flexible_rules(EditRun& run, bool was_flexible_before) {
  core::User& user = run.user;
  const std::optional<int> old_pending = user.pending_activation_days;
  std::string pending_raw = submitted_days(run).value_or("");
  std::optional<int> new_pending;
  // Blank days keep the stored count for a user who was already flexible; a user switching from
  // fixed dates must send a number.
  if (pending_raw.empty()) {
    if (!was_flexible_before) return kDaysRequired;
    new_pending = old_pending;
  } else {
    // "-5" and "7.5" stop here as not whole, while "0" and "400" pass this test and fail the range
    // check below.
    if (!pytext::isdecimal(pending_raw)) return kDaysNotWhole;
    std::optional<int64_t> days = pytext::to_int(pending_raw);
    if (!days || *days < 1 || *days > 365) return kDaysOutOfRange;
    new_pending = static_cast<int>(*days);
  }
  // This matters for the count kept from the user: a stored value outside the range is refused
  // even though none was submitted. A missing count passes.
  if (new_pending && (*new_pending < 1 || *new_pending > 365)) return kDaysOutOfRange;

  bool resetting_cycle = false;
  try {
    bool pending_changed = new_pending != old_pending;
    if (pending_changed) {
      user.pending_activation_days = new_pending;
      run.changes.record(
          "pending_activation_days",
          "pending_activation_days: " + days_text(old_pending) + " -> " + days_text(new_pending),
          days_text(old_pending), days_text(new_pending));
    }
    // The flag restarts the period even with an equal number. Sending 30 again over a stored 30
    // changes no field here, so a note is made instead of a change record.
    bool days_touched = run.yes("edit_pending_days_touched");
    if (days_touched && !pending_changed) {
      run.changes.note("pending_activation_days: " + days_text(new_pending) +
                       " (re-applied, cycle restarted)");
    }
    // A restart needs a first connection to forget, plus one reason: a new count, the touched
    // flag, or a switch from fixed dates. A flexible user saved with the same days and no flag
    // keeps the running period.
    resetting_cycle =
        (pending_changed || days_touched || !was_flexible_before) && user.first_connection_at;
    if (resetting_cycle) {
      // The old moment is turned into text before the reset, because the change record needs it
      // afterwards.
      std::string old_first_conn =
          timeutil::strftime(*user.first_connection_at, timeutil::FMT_DATETIME);
      user.first_connection_at.reset();
      run.changes.record(
          "first_connection_at",
          "first_connection_at: " + old_first_conn + " -> Reset (new pending-days cycle)",
          old_first_conn, "Reset");
    }
  } catch (const std::exception&) {
    // The period starts over without days rather than keep a half-applied state.
    user.pending_activation_days.reset();
    resetting_cycle = true;
  }
  // An expiry date survives only with a running period. Going from 30 to 60 days after a
  // connection clears both the first connection and the expiry; a user who has not connected also
  // loses a date left over from fixed access.
  if (resetting_cycle || !user.first_connection_at) user.expiry_date.reset();
  user.activation_type = kFlexible;
  return std::nullopt;
}

void fixed_rules(EditRun& run, const std::string& expiry_date_str) {
  core::User& user = run.user;
  // Expiry dates are compared by day, so sending the stored day again leaves its time of day alone
  // and records nothing.
  const std::string old_expiry = user.expiry_date ? day_of(*user.expiry_date) : "";
  if (!expiry_date_str.empty()) {
    std::optional<DateTime> parsed = timeutil::strptime(expiry_date_str, timeutil::FMT_DATE);
    if (!parsed) {
      user.expiry_date.reset();  // not a day: no end, without a message
    } else {
      // The end is set to the last second of the chosen day, so that day itself is still included.
      DateTime new_expiry{parsed->year, parsed->month, parsed->day, 23, 59, 59, 0};
      std::string new_expiry_str = day_of(new_expiry);
      if (old_expiry != new_expiry_str) {
        user.expiry_date = new_expiry;
        std::string old_shown = old_expiry.empty() ? "None" : old_expiry;
        run.changes.record("expiry_date", "expiry_date: " + old_shown + " -> " + new_expiry_str,
                           old_shown, new_expiry_str);
      }
    }
  } else if (!old_expiry.empty()) {
    // With no date given, the stored expiry is cleared only if one of the date keys was in the
    // request. An edit that omits them all keeps the date.
    bool date_key_sent = false;
    for (const char* key : kExpiryKeys) date_key_sent = date_key_sent || run.has(key);
    if (date_key_sent) {
      user.expiry_date.reset();
      run.changes.record("expiry_date", "expiry_date: " + old_expiry + " -> None", old_expiry,
                         "None");
    }
  }
  // A leftover count of usage days would belong to flexible access, so it is dropped whichever way
  // the date was handled above.
  user.pending_activation_days.reset();
  user.activation_type = kFixed;
}

}  // namespace

std::optional<std::string> edit_activation(EditRun& run) {
  core::User& user = run.user;
  // Must be read before edit_explicit_type, which may overwrite the type. Otherwise a switch to
  // flexible would look like a user who already was, and blank days would be accepted.
  const bool was_flexible_before = user.activation_type == kFlexible;
  const Json* expiry_value = first_given(run, kExpiryKeys);
  const std::string expiry_in_request =
      expiry_value ? pytext::strip(pytext::str(*expiry_value)) : "";
  // True for a connected flexible user when the request repeats the current expiry day and sets
  // neither of these two flags. The submitted activation type is then ignored, so a form that
  // sends "fixed_date" along with the unchanged day does not end the running period. With a
  // different day the type is applied.
  const bool keep_connected_flexible = was_flexible_before && user.first_connection_at &&
                                       user.expiry_date && !run.yes("edit_use_flexible_days") &&
                                       !run.yes("edit_pending_days_touched") &&
                                       expiry_in_request == day_of(*user.expiry_date);

  if (!keep_connected_flexible) edit_explicit_type(run);
  // Either flag outweighs a submitted "fixed_date": flexible_rules then runs and sets the type
  // back to flexible.
  bool use_flexible = run.yes("edit_use_flexible_days") || run.yes("use_flexible_days") ||
                      user.activation_type == kFlexible;
  if (use_flexible) return flexible_rules(run, was_flexible_before);
  fixed_rules(run, expiry_in_request);
  return std::nullopt;
}

}  // namespace tarvo::users
