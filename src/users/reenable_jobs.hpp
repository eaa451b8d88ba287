#pragma once
// The two periodic jobs that end disables through the enable operation:
// - reenable_users (every 2 minutes, through the job queue): every user whose disabled_until has
//   come, whatever the reason, is enabled and audited "AUTO_ENABLE";
// - check_and_unban_penalized_users (every 60 s, on the scheduler's thread): connection-limit
//   bans (CONNECTION_LIMIT, CONNECTION_LIMIT_PENALTY) that have ended, or that end more than a
//   day ahead, are lifted in the database, then the users enabled five at a time and audited.
// A user whose enable fails gets its reason and end back and no "AUTO_ENABLE" line.
// They share no lock: an ended connection-limit ban may be picked by both.
#include <cstddef>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/socketio.hpp"

namespace tarvo::users {

inline constexpr double REENABLE_PAUSE_SECONDS = 0.02;
inline constexpr std::size_t UNBAN_ENABLE_POOL = 5;

// The job's body: starts one pass on a thread of its own and returns at once. While the
// previous pass still runs, nothing is started.
void reenable_users(db::Database& db, httpclient::Client& node_session,
                    http::socketio::Server* live);
// Whether a pass started by reenable_users is still running.
bool reenable_pass_running();

// One pass in the calling thread. A user whose enable fails ("Failed to auto-enable <username>:
// <why>") gets no audit line and keeps (or gets back) its fields, so the next pass picks it
// again. Never throws.
void background_reenable(db::Database& db, httpclient::Client& node_session,
                         http::socketio::Server* live);

// One run of the ban lifting job; returns once every enable has ended. A failed enable is
// logged as "Failed to auto-enable <username>: <why>" and puts the ban's reason and end back
// (unless they were set again meanwhile); the audit line follows a successful enable only.
// Never throws.
void check_and_unban_penalized_users(db::Database& db, httpclient::Client& node_session,
                                     http::socketio::Server* live);

}  // namespace tarvo::users
