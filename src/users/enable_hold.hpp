#pragma once
// What still keeps a user off the servers once an enable has lifted its manual hold: its time
// has run out or its traffic has reached its data limit, judged as the traffic tick judges them,
// with the reason the tick would store; and the one text every enable path answers with.
#include <cstdint>
#include <optional>
#include <string>

#include "base/timeutil.hpp"
#include "core/model/users.hpp"

namespace tarvo::users {

// The tick's reasons for the two holds.
inline constexpr const char* DATA_LIMIT_REASON = "DATA_LIMIT_EXCEEDED";
inline constexpr const char* EXPIRY_REASON = "EXPIRED";
// A held user's disable ends this many days after the enable, as the tick's does.
inline constexpr int64_t ENABLE_HOLD_DAYS = 3650;

struct EnableHold {
  bool expired = false;
  bool data_used_up = false;
  bool holds() const { return expired || data_used_up; }
  // The reason the tick would store: a used-up limit before a run-out time; none when neither.
  std::optional<std::string> reason() const;
};

// Expired: an expiry at or before `now`. Used up: download + upload (null counting 0) at or
// over the data limit ("MB" exactly is mebibytes, any other unit gibibytes; a null or zero limit
// is none).
EnableHold enable_hold_of(const core::User& user, const timeutil::DateTime& now);

// "Enabled" when nothing holds the user; else what holds it and what lifts it, e.g. "Enabled,
// but its data is used up: it cannot connect until its traffic is reset or its limit raised."
std::string enabled_words(const EnableHold& hold);

}  // namespace tarvo::users
