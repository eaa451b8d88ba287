#pragma once
// The last step of one user's turn in the traffic tick: the user is held to max_clients live
// connections (the excess is queued for killing, oldest first; with a ban length configured,
// the fifth strike in a row bans the user instead), and the user's online status entry is
// written.
#include <cstdint>
#include <optional>
#include <string>

#include "users/traffic/tick_context.hpp"

namespace tarvo::traffic {

// A strike more than this many seconds after the previous one starts a new run at 1.
inline constexpr double STRIKE_GAP = 60;
// The strike that brings the count to this bans.
inline constexpr int64_t STRIKE_THRESHOLD = 5;
// A record whose last strike is older than this is dropped once the user is within the limit.
inline constexpr double STRIKE_EXPIRY = 600;
// One excess counts once per tick period: a tick that starts less than this after the tick of
// the last strike (the direct loop and the queued job run back to back at times) kills the
// excess again but counts no strike. The tick period (12 s) less its jitter (1 s).
inline constexpr double STRIKE_SPACING = 11;

// USER_CONNECTION_STRIKES: one record per user in a run of strikes; in memory only.
struct ConnectionStrike {
  int64_t count = 0;
  double timestamp = 0;     // epoch seconds of the last strike
  double tick_started = 0;  // the start (ctx.now_ts) of the tick that counted it
};
std::optional<ConnectionStrike> connection_strike(const std::string& username);
void set_connection_strike(const std::string& username, ConnectionStrike strike);
void clear_connection_strikes();

// The step for one user that the automatic disable let through.
void enforce_connection_limit(TickContext& ctx, UserTick& ut);

}  // namespace tarvo::traffic
