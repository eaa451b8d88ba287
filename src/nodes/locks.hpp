#pragma once
// NODE_LOCKS: one re-entrant lock per node id, made on first use and kept for the life of the
// process. The REST node edit holds its node's lock from before it reads the row until it has
// answered, across the agent port commands it sends, so two edits of one node run one after the
// other while edits of different nodes do not wait for each other.
#include <cstdint>
#include <mutex>

namespace tarvo::nodes {

// The lock of the node (a new, unlocked one for an id seen for the first time).
std::recursive_mutex& node_lock(int64_t node_id);

}  // namespace tarvo::nodes
