#pragma once
// The periodic repeat of disabling: every user that is disabled (disabled_until still ahead) or
// expired loses the OpenVPN per-client file, L2TP and Cisco lines that the main server still
// holds for it (a removal that did not take at the disable; each under the user's edit lock and
// read again there, so a renewal that came meanwhile stands), and gets a "kill" on every online
// node, all of a
// node's kills in one request to its agent. Nothing is recorded; a user stays in the run for as
// long as it stays disabled or expired.
#include <cstddef>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"

namespace tarvo::users {

inline constexpr std::size_t DISABLE_RETRY_POOL = 10;

// The job's body: starts one run on a thread of its own and returns at once (so a slow run may
// overlap the next one).
void check_and_retry_disabled_users(db::Database& db, httpclient::Client& node_session);
// Runs started by the call above that have not ended yet.
int retry_runs_in_flight();

// One run, in the calling thread: two queries (the users, then the online nodes), the database
// released, the main server's per-client folder and two credential files (read, and changed only
// for a user whose file or line is still there; logged by name), then one batch per node, at most
// 10 nodes at once. Names that are not safe user names are left out of the batch. Every failure is
// swallowed.
void retry_disabled_users_run(db::Database& db, httpclient::Client& node_session);

// For each user in order: the kill on the node, then the disable sync to that node. A failure
// prints "⚠️ Retry disable failed for user <username> on node <name>: <error>" and the next
// user follows.
void retry_disable_on_node(db::Database& db, httpclient::Client& node_session,
                           const core::Node& node, const std::vector<core::User>& disabled_users);

}  // namespace tarvo::users
