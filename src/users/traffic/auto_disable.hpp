#pragma once
// The automatic disable of one user's turn in the traffic tick, right after the deltas: the
// user's byte growth joins its sub-admin's sums, then the data limit, the expiry, a running
// connection-limit ban and the sub-admin's quota are tested. A user that trips one gets the
// reason (with an "AUTO_DISABLE" audit record when it changes) and, while connected, a far-off
// end and a complete disable queued for after the commit; an offline one is shown offline and
// left to the held-user sweep (held_sweep.hpp), which takes it off the servers. A user stored
// disabled for another reason that is still seen connected gets its sessions ended again.
#include <string>

#include "users/traffic/tick_context.hpp"

namespace tarvo::traffic {

// A far-off end of a disable: now plus this many days.
inline constexpr int64_t AUTO_DISABLE_DAYS = 3650;

// The hold of the user's own row and its owner (the loaded sub-admin, null: none): its data
// limit reached ("DATA_LIMIT_EXCEEDED"), else its expiry at or before `now` ("EXPIRED"), else its
// owner flagged over its quota while the user is on ("SUB_ADMIN_QUOTA") or already held by its
// owner (the reason it carries); nothing when none holds, a user off for a reason of its own
// included (see sub_admin_hold_may_mark).
std::optional<std::string> hold_reason(const TickUser& user, const core::SubAdmin* owner,
                                       const timeutil::DateTime& now);

// The details of the "AUTO_DISABLE" record of a user held for `reason`.
std::string auto_disable_details(const TickUser& user, const std::string& reason);

// The disable reason whose test holds for the user, or nothing: a running connection-limit ban
// ("CONNECTION_LIMIT"), else its hold. Reads the row and the loaded sub-admin only.
std::optional<std::string> auto_disable_reason(const TickContext& ctx, const TickUser& user);

// The whole step for one user. True when a test held: the user's turn ends there.
bool auto_disable_user(TickContext& ctx, UserTick& ut);

}  // namespace tarvo::traffic
