#pragma once
// NODE_STATUS_CACHE: the last known state of every node, by node id, in memory only. A record
// holds status, last_checked, last_success, retry_count and error as its writers set them.
// Every access holds the cache's lock for one whole read or update.
#include <cstdint>
#include <functional>
#include <optional>

#include "base/pyjson.hpp"

namespace tarvo::nodes {

// A copy of the node's record, nothing when it has none.
std::optional<pyjson::Json> node_status(int64_t node_id);

// Changes the node's record in one step (an empty object is put in place first when the node
// has none); returns what `change` returns.
int64_t update_node_status(int64_t node_id, const std::function<int64_t(pyjson::Json&)>& change);

// The failure counter of a record (0 when it has none), and of the node's record.
int64_t retry_count_of(const pyjson::Json& record);
int64_t cached_retry_count(int64_t node_id);
// Adds one to the node's failure counter and returns the new value; with mark_offline the
// record also says "offline", checked now.
int64_t raise_retry_count(int64_t node_id, bool mark_offline = false);

// Forgets every record (tests).
void clear_node_status_cache();

}  // namespace tarvo::nodes
