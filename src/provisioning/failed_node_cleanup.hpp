#pragma once
// The removal of a node whose set-up did not finish, run on a thread of its own under the node's
// lock: one fixed command line over SSH that wipes the panel's WireGuard, OpenVPN and agent files
// there (its outcome is not read), then the row with its tunnel profiles, then its traffic totals
// and, unless another node has the same address, the address's pinned host key, so that the server
// can be set up again. Nothing else is touched: users' node lists, sub-admin permissions and port
// assignments keep naming the node. The outcome shows only in the panel log.
#include <cstdint>

#include "db/database.hpp"

namespace tarvo::provision {

// The one remote command line of the clean-up (30 s, root on port 22).
extern const char* const FAILED_NODE_CLEANUP_COMMANDS;

// The clean-up itself. A node that does not exist only has its traffic totals dropped (with the
// warning "Cleanup called for non-existent node ID: <id>"). A failed read or deletion throws; the
// row then stays.
void cleanup_failed_node(db::Database& db, int64_t node_id);

// Starts the clean-up in the background and returns at once; a failure that escapes it is logged
// as "Error cleanup node <id>: <error>".
void start_failed_node_cleanup(db::Database& db, int64_t node_id);

}  // namespace tarvo::provision
