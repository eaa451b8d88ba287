/*
 * Works out from a user's row and a given moment whether time or data still holds the user, and
 * turns that into the reason to store or the sentence to show.
 */
#include "users/enable_hold.hpp"

#include "users/status.hpp"

namespace tarvo::users {

std::optional<std::string> EnableHold::reason() const {
  if (data_used_up) return DATA_LIMIT_REASON;
  if (expired) return EXPIRY_REASON;
  return std::nullopt;
}

EnableHold enable_hold_of(const core::User& user, const timeutil::DateTime& now) {
  // A null expiry never counts as expired.
  return {.expired = user.expiry_date && *user.expiry_date <= now,
          .data_used_up = is_data_limit_reached(user)};
}

std::string enabled_words(const EnableHold& hold) {
  // Tested before the single holds, since either of those would name only half of what must be
  // lifted.
  if (hold.expired && hold.data_used_up) {
    return "Enabled, but its time has run out and its data is used up: it cannot connect until "
           "it is renewed with its traffic reset.";
  }
  if (hold.expired)
    return "Enabled, but its time has run out: it cannot connect until it is renewed.";
  if (hold.data_used_up) {
    return "Enabled, but its data is used up: it cannot connect until its traffic is reset or "
           "its limit raised.";
  }
  return "Enabled";
}

}  // namespace tarvo::users
