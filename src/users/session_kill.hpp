#pragma once
// Ending one live session that the traffic accounting chose to end (its user is over the
// connection limit). On the main server the session is ended by its protocol's own means
// (OpenVPN console, kill, occtl, wg, the sing-box connection API); when that cannot be done the
// user's sessions of that protocol on the main server are ended by name instead (not when the
// OpenVPN console says that the session has ended already: the user keeps the others). A node's
// session is handed to the node's agent as a "kill" command. Outcomes show only in their effect
// and in "[CONN_LIMIT_DEBUG]" lines: at debug level what was done, at warning level a kill that
// could not be done (an error, no WireGuard key, an agent that was not reached or refused).
#include <chrono>
#include <functional>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::users {

inline constexpr double SESSION_KILL_BLOCK_SECONDS = 200;
inline constexpr double SESSION_KILL_COMMAND_TIMEOUT = 5;

// `session_data` is a session record (normalised by the traffic accounting or as a reader made
// it). Throws std::invalid_argument for a record that is not an object or a server id that is
// neither "main" nor "node_<number>"; a database error of the node lookup reaches the caller.
// Everything else is handled and logged here.
void kill_specific_session(db::Database& db, const pyjson::Json& session_data);

// Tests: the pause between removing and re-adding a WireGuard peer on a first strike (1 s).
void set_session_kill_pause(std::function<void(std::chrono::milliseconds)> pause);

}  // namespace tarvo::users
