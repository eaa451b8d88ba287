#pragma once
// The reading of the counters before the panel ends sessions: every step that stops or restarts
// a VPN daemon, or ends the sessions of a node, first has what those sessions moved since the
// last tick counted (the steps reach this through nodes/session_end.hpp). A reading holds the
// tick's lock from before the step until its own tick has committed, so that no tick runs
// between the end of the sessions and their counting (one in between would find them gone).
// On a node the lock is held across the SSH command of the step: the figures it captures are
// counted by the tick that follows it.
#include <cstdint>
#include <functional>
#include <string>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "nodes/session_end.hpp"
#include "users/traffic/tick.hpp"

namespace tarvo::traffic {

// How long a reading waits for a tick under way.
inline constexpr double TICK_LOCK_WAIT = 60;

// A reading of every protocol for a step that is about to stop the VPN services (a restore), so
// that what the sessions moved since the last tick is counted before they end: waits up to
// `wait` seconds for a tick under way to end, then runs one. What it added to each user's
// counters; nothing when no tick could run.
CountedUsers read_traffic_before_stop(db::Database& db, httpclient::Client& node_session,
                                      double wait = TICK_LOCK_WAIT);

// Runs `stop`, a step that ends sessions on node `node_id` and gives back the node agent's status
// read on the node just before, under the tick's lock, then one tick in which that node's
// sessions are the captured ones. A step that gave no capture and ran nothing gets a reading of
// every server instead (its caller runs the plain step next), and the log says that the node's
// figures could not be read at the step; a step that may have ended sessions without a capture
// (its SSH command failed) is logged so. Without the lock within `wait`, `stop` runs alone
// (logged). After a counted capture the node's stored readings of `family` (when named) are
// let go: the step ended those sessions, and one that takes a place of theirs (the same user
// on the same address, as the daemon gives it again) counts from zero, not from their last
// figures. What the tick added to each user's counters.
CountedUsers read_traffic_at_node_stop(db::Database& db, httpclient::Client& node_session,
                                       int64_t node_id, const std::string& what,
                                       const std::string& family,
                                       const std::function<nodes::NodeCapture()>& stop,
                                       double wait = TICK_LOCK_WAIT);

// The panel's reader of nodes/session_end: the two readings above on `db` and `node_session`,
// which outlive every step.
void install_session_end_reader(db::Database& db, httpclient::Client& node_session);

}  // namespace tarvo::traffic
