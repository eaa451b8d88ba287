#pragma once
// The head of one user's turn in the tick: the user's active sessions, the last connection,
// a flexible activation at the first connection, the idle ("ghost") test, the count of live
// connections and the user's traffic state entry made ready for the matching.
#include <span>

#include "users/traffic/session_activity_cache.hpp"
#include "users/traffic/tick_context.hpp"

namespace tarvo::traffic {

// Seconds without a change of a session's byte total after which it is a ghost.
inline constexpr double GHOST_IDLE_SECONDS = 60;
// A connected user's last_connection_at is written at most this often.
inline constexpr double LAST_CONNECTION_INTERVAL = 60;

// Sets is_ghost on every record: never for WireGuard (the cache is not used); otherwise a
// record whose byte total is unchanged since more than 60 s (by the process clock, read once)
// is one. A changed total, and a first sighting, store {total, now} under the record's
// unique_id. The records are noted in turn under one hold of the cache's lock, so that the
// active records of many users may be marked at once.
void mark_ghosts(std::span<SessionRecord* const> active_sessions, SessionActivityCache& activity);

// The per-user head for `user` (a row of ctx.user_objs): row changes are recorded in
// ctx.user_row_writes and set on the row. Makes the user's traffic state entry an object when
// it is missing or is none.
// `sessions`: the user's live records, which outlive the turn (the merged sessions' own).
UserTick begin_user(TickContext& ctx, TickUser& user, std::span<const SessionPtr> sessions,
                    SessionActivityCache& activity);
// The same for records whose ghost marks are set already (by mark_ghosts over the user's active
// records, with those of other users).
UserTick begin_marked_user(TickContext& ctx, TickUser& user, std::span<const SessionPtr> sessions);

}  // namespace tarvo::traffic
