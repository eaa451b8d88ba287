#pragma once
// Keeping the users' allowed-node lists (User.allowed_nodes, node ids joined by ",") in step
// with the nodes: a new node added to every list, a deleted node removed from every list.
#include <cstdint>

#include "db/database.hpp"

namespace tarvo::nodes {

inline constexpr int ALLOWED_NODES_BATCH = 100;

// Adds the node to every user's list, one commit per user; a user that fails is logged and
// skipped. False only when the run itself failed.
bool update_users_for_new_node(db::Database& db, int64_t node_id);

// Removes the node from every list that holds it, 100 users per commit. False when a step
// failed (batches committed before stay committed).
bool remove_node_from_all_users_batched(db::Database& db, int64_t node_id);

}  // namespace tarvo::nodes
