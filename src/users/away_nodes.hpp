#pragma once
// A node that was away catches up on what it missed as soon as a status check finds its agent
// answering again, not only at the next periodic runs: it is sent, for the users allowed on it,
// what the periodic user sync sends (the wg1 peer list, the OpenVPN profiles, per-client files
// and enables), and then every user kept for it (nodes/kept_changes: the users whose commands it
// did not take, or that a change passed by while it was not online) gets its whole state there
// from its row (users/catch_up). All of it goes through the agent; nothing needs SSH. The log
// says "caught up" only once no user is kept for the node any more; until then it names the
// users still waiting and why, and so does the nodes page.
//
// A node counts as away when this process has not seen it answer yet, when its last answer is
// NODE_AWAY_SECONDS old (at least one check found it silent between), when an operation marked it
// as not reached, or when the node transport marked its address for a change that failed or was
// not sent in the cool-down. A node that answers at every check but still has users kept (its
// agent refused them) gets only those again. Catch-ups run on a thread of their own,
// NODE_CATCH_UP_WIDTH nodes at a time, one at a time per node.
#include <cstddef>
#include <cstdint>

#include "base/httpclient.hpp"
#include "db/database.hpp"

namespace tarvo::users {

// The checks come every minute: an answer older than this means a check between went unanswered.
inline constexpr double NODE_AWAY_SECONDS = 90;
inline constexpr std::size_t NODE_CATCH_UP_WIDTH = 5;

// For the status check's answering hook: records the answer and, for a node that was away,
// queues its catch-up. Returns at once; never throws. `db` and `client` must outlive the work.
void catch_up_node_if_away(db::Database& db, httpclient::Client& client, int64_t node_id);

// An operation did not reach the node: its next answer starts a catch-up.
void mark_node_missed_users(int64_t node_id);

// The whole catch-up of one node, in the calling thread (the node's failure cool-down is lifted
// first: it has just answered). Never throws.
void catch_up_node_users(db::Database& db, httpclient::Client& client, int64_t node_id);

// Catch-up runs started and not ended yet.
int node_catch_ups_in_flight();

// Tests: every node counts as not seen again, and no mark is left.
void forget_node_answers();

}  // namespace tarvo::users
