#pragma once
// The outbound status cache (ROUTING_NODE_STATUS): outbound tag to its last recorded delay test,
// the delay in milliseconds (none when the test gave none) and the wall-clock time it was
// recorded. Memory only, empty at start. Its lock (ROUTING_NODE_STATUS_LOCK) is held for each
// single read, copy or replacement of an entry and never across a network call; an entry is
// always replaced whole, so a reader sees the old or the new pair, never a mixture.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvo::router {

struct NodeDelayEntry {
  std::optional<int64_t> delay;  // none: the last test gave no delay ("dead")
  double ts = 0;                 // seconds since the epoch, when the result was recorded
};

// Replaces the entry of `tag`: the delay cut towards zero to whole milliseconds, none when
// `delay_ms` is none or 0; the time now. Throws std::out_of_range for a delay that is no
// finite 64-bit number of milliseconds (the entry stays).
void routing_node_status_set(const std::string& tag, std::optional<double> delay_ms);
// "unknown" without an entry, "alive" with a delay, "dead" otherwise; however old the entry.
std::string routing_node_status_get(const std::string& tag);
// A copy of the entry of `tag`; none when it has none.
std::optional<NodeDelayEntry> routing_node_delay_get(const std::string& tag);

// One stored outbound as the ping worker reads it.
struct NodeActivity {
  std::string tag;
  bool is_active = false;
};

// The ping worker's step under one hold of the lock: removes the entries whose tag is not in
// `known`, then gives the tags of the active `rows`, in their order, whose entry is at least
// `interval` seconds old at `now` (a tag without an entry counts as recorded at 0).
std::vector<std::string> routing_node_status_prune_and_due(const std::set<std::string>& known,
                                                           const std::vector<NodeActivity>& rows,
                                                           double now, double interval);

// Tests: empties the cache.
void reset_routing_node_status();

}  // namespace tarvo::router
