#pragma once
// The background restart of one node, asked for from the node page: the node agent set up
// again, every OpenVPN server unit restarted, the node's status checked and stored. The task
// holds the node's lock (NODE_LOCKS) for its whole run, so it never interleaves its remote
// commands with another task or edit of the same node; its outcome shows only in the status.
#include <cstdint>

#include "db/database.hpp"

namespace tarvo::openvpn {

// The task itself. The results of the agent set-up and of the OpenVPN restart are logged by those
// steps and not read here: the check runs and its status is stored either way. A node that is
// gone ends the task at once, silently; any error is logged as "BG Restart Error: <error>" and
// ends it. Never throws.
void background_restart(db::Database& db, int64_t node_id);

// The task on a thread of its own; returns at once. Throws only when no thread can be started.
void start_background_restart(db::Database& db, int64_t node_id);
// Tasks started that have not ended yet.
int background_restarts_in_flight();

}  // namespace tarvo::openvpn
