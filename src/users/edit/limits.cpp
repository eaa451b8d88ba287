// The opening field steps of a user edit: the connection limit, the data-limit unit and limit,
// the notes and the activation reset.
#include <climits>
#include <stdexcept>

#include "base/pytext.hpp"
#include "core/traffic_state.hpp"
#include "users/edit/steps.hpp"
#include "users/value_parsers.hpp"

namespace tarvo::users {
namespace {

constexpr const char* kNotInteger = "max_clients must be a valid integer.";
constexpr const char* kBelowOne = "max_clients must be at least 1.";

std::optional<std::string> edit_max_clients(EditRun& run) {
  const Json* value = run.find("max_clients");
  if (!value) return std::nullopt;
  // Null, "" and the number 0 are falsy and mean 1. The text "0" is truthy, is read as 0 and gets
  // the below-one message.
  int64_t wanted = 1;  // an empty value
  if (pytext::truthy(*value)) {
    std::optional<int64_t> number = pytext::int_of(*value);
    if (!number) return kNotInteger;
    wanted = *number;
  }
  if (wanted < 1) return kBelowOne;
  // The field is an int, so a larger number would be changed by the cast below. This case throws
  // instead of returning a message.
  if (wanted > INT_MAX) {
    throw std::out_of_range("max_clients " + std::to_string(wanted) + " is out of range");
  }
  std::optional<int> old = run.user.max_clients;
  if (old == static_cast<int>(wanted)) return std::nullopt;
  std::string old_text = old ? std::to_string(*old) : "None";
  std::string new_text = std::to_string(wanted);
  run.user.max_clients = static_cast<int>(wanted);
  run.changes.record("max_clients", "max_clients: " + old_text + " -> " + new_text, old_text,
                     new_text);
  return std::nullopt;
}

void edit_data_limit_unit(EditRun& run) {
  const Json* value = run.find("data_limit_unit");
  if (!value) return;
  std::string sent = pytext::truthy(*value) ? pytext::str(*value) : "GB";
  // Anything other than "MB" after trimming and uppercasing becomes "GB": " mb " gives "MB", "tb"
  // gives "GB".
  std::string unit = pytext::upper(pytext::strip(sent)) == "MB" ? "MB" : "GB";
  // A copy, since the field is overwritten before the old value is recorded.
  const std::optional<std::string> old = run.user.data_limit_unit;
  if (old == unit) return;
  run.user.data_limit_unit = unit;
  run.changes.record("data_limit_unit", "data_limit_unit: " + or_none(old) + " -> " + unit,
                     old && !old->empty() ? Json(*old) : Json(nullptr), unit);
}

// The bare number for the recorded old and new values; limit_display adds the unit for the
// readable line.
std::string limit_text(const std::optional<double>& limit) {
  return limit ? pytext::float_repr(*limit) : "None";
}

std::string limit_display(const std::optional<double>& limit,
                          const std::optional<std::string>& unit) {
  return limit ? pytext::float_repr(*limit) + " " + or_none(unit) : "Unlimited";
}

// The unit step has already run, so the old limit must be shown with the unit it had before. Going
// from 5 GB to 5120 MB reads "data_limit: 5.0 GB -> 5120.0 MB"; with the current unit the old side
// would read "5.0 MB".
std::optional<std::string> edit_data_limit(EditRun& run,
                                           const std::optional<std::string>& unit_before) {
  const Json* value = run.find("data_limit");
  if (!value) return std::nullopt;
  std::optional<double> limit;
  try {
    // The text of an invalid_argument becomes the message returned to the caller; other exceptions
    // pass through.
    limit = parse_decimal_limit(*value);
  } catch (const std::invalid_argument& e) {
    return std::string(e.what());
  }
  const std::optional<double> old = run.user.data_limit;
  // Only the numbers are compared. If the unit alone changed, nothing is recorded here, as
  // edit_data_limit_unit has recorded it.
  if (limit == old) return std::nullopt;
  run.user.data_limit = limit;
  run.changes.record("data_limit",
                     "data_limit: " + limit_display(old, unit_before) + " -> " +
                         limit_display(limit, run.user.data_limit_unit),
                     limit_text(old), limit_text(limit));
  return std::nullopt;
}

void edit_notes(EditRun& run) {
  const Json* value = run.find("notes");
  if (!value) return;
  std::string notes = value->is_null() ? "" : pytext::strip(pytext::str(*value));
  std::string old = run.user.notes.value_or("");
  // Missing and empty notes are equal here, so submitting a blank field for a user without notes
  // is no change.
  if (notes == old) return;
  // Empty notes are stored as no value, not as an empty string.
  run.user.notes = notes.empty() ? std::nullopt : std::optional<std::string>(notes);
  auto shown = [](const std::string& text) { return text.empty() ? std::string("Empty") : text; };
  run.changes.record("notes", "notes: " + shown(old) + " -> " + shown(notes), old, notes);
}

// The traffic-state entry goes only once the edit is stored (apply_staged_traffic_reset).
void edit_reset_activation(EditRun& run) {
  if (!run.yes("reset_activation")) return;
  core::User& user = run.user;
  // Dates and counters are cleared together, so that the next connection counts as the first and
  // usage starts from zero. The expiry date and the usage days are not touched here.
  user.first_connection_at.reset();
  user.last_connection_at.reset();
  user.download_bytes = 0;
  user.upload_bytes = 0;
  user.total_used_bytes = 0;
  user.last_session_download = 0;
  user.last_session_upload = 0;
  // Only marks the reset. The shared traffic state stays as it is until
  // apply_staged_traffic_reset, so an edit that is not stored leaves it intact.
  run.traffic_reset_staged = true;
  run.changes.note("reset_activation: Reset first connection date and traffic");
}

}  // namespace

// The first message ends the run of steps, and by then an earlier step may already have changed
// run.user: a bad data limit is reported after max_clients and the unit were set.
std::optional<std::string> edit_limits_and_notes(EditRun& run) {
  if (auto message = edit_max_clients(run)) return message;
  // Taken before the unit step overwrites the field, for the old side of the data-limit record.
  const std::optional<std::string> unit_before = run.user.data_limit_unit;
  edit_data_limit_unit(run);
  if (auto message = edit_data_limit(run, unit_before)) return message;
  edit_notes(run);
  edit_reset_activation(run);
  return std::nullopt;
}

// Meant to be called after the user has been stored. The entry is removed inside the callback and
// the state is saved once the callback has returned; without a staged reset neither happens.
void apply_staged_traffic_reset(const EditRun& run) {
  if (!run.traffic_reset_staged) return;
  core::with_traffic_state_map(
      [&](core::TrafficStateMap& state) { state.erase(run.user.username); });
  core::save_traffic_state();
}

}  // namespace tarvo::users
