#pragma once
#include "db/database.hpp"

namespace tarvo::app {

// Removes the node traffic totals ("node_<id>") of nodes that no longer exist and saves the
// file when it removed any; prints its outcome. Never throws.
void cleanup_orphaned_node_traffic(db::Database& db);

}  // namespace tarvo::app
