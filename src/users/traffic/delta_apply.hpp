#pragma once
// The growth of one user's counters in the tick: each merged session paired with its stored
// reading (a session new since the last reading counts from zero), the deltas added to the user's
// counters and to the totals of the node that carries the session, the session's new reading
// stored, and the user's readings of sessions that went away dropped (unless their node is
// unreachable).
#include <string>

#include "users/traffic/tick_context.hpp"

namespace tarvo::traffic {

// A stored reading whose session is gone is dropped once it is older than this.
inline constexpr double STATE_ENTRY_MAX_AGE = 600;
// A session without a stored reading counts its counters whole when it began at most this long
// before the last reading that reached its server (a node's own, ctx.server_readings, else
// ctx.previous_reading), or after it; WireGuard peers and sing-box usage counters, whose
// counters run on across connections, never do. One that began after it is never paired with
// another session's stored reading. An ended session's record without a stored reading of its
// own counts whole, whenever it began. A main-server session that began
// after the stored reading under its own key (or an alias) was taken, which is then that of a
// session that ended on the same address, never goes on from it and counts whole, whatever the last
// reading.
inline constexpr double NEW_SESSION_SLACK = 60;

// The node key that a session on `server_id` counts under: the text before the first "|";
// nothing when the id does not contain "node_".
std::optional<std::string> node_key_of(const std::string& server_id);

// Adds the deltas to NODE_TRAFFIC_STATE under `node_key` (an entry that is missing or not an
// object starts from zeros), holding its lock, and notes them for the undo of the user's step.
void add_node_traffic(TickContext& ctx, UserTick& ut, const std::string& node_key, int64_t delta_rx,
                      int64_t delta_tx);

// True while the node of a stored reading is known and not reachable: its status is not
// "online", or its agent failed less than FAILURE_COOLDOWN seconds ago.
bool server_offline(const std::string& server_id, const NodesMap& all_nodes_map);

// Drops from `user_state` (the user's entry) the readings not written in this tick that are
// more than 600 s old and whose node is not offline.
void remove_unseen_entries(TickContext& ctx, UserTick& ut, core::UserReadings& user_state);

// The whole step for one user, after begin_user(): `usage` is the user's merged sessions (null:
// none). Works on the user's traffic state entry where the state keeps it, under one hold of
// its lock (an entry another writer dropped since the head starts again from none), and, when
// the user's counters grew, keeps the entry as the step found it for a failed tick to put back.
void apply_user_deltas(TickContext& ctx, UserTick& ut, const UserUsage* usage);

}  // namespace tarvo::traffic
