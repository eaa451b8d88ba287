#pragma once
// What a failed traffic tick puts back. The tick moves each user's session baselines and the
// node totals in memory as it adds the counter growth to the user rows; when the rows are not
// committed, a baseline that moved on would lose those bytes for good. So the tick keeps, for
// each user whose counters grew, the user's traffic state entry as the tick found it (the one
// its store replaced, moved out of the map) and the bytes it added to node totals, until a
// commit writes the counters; a tick that fails puts back what is still kept.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "core/traffic_state_map.hpp"

namespace tarvo::traffic {

struct NodeDelta {
  int64_t rx = 0;
  int64_t tx = 0;
};
// Node key ("node_<id>") -> bytes added to its totals.
using NodeDeltas = std::map<std::string, NodeDelta>;

class TrafficUndo {
 public:
  // The first time the tick changes a node's totals: whether the node had an entry before.
  void note_node_entry(const std::string& node_key, bool existed);
  // Room for this many kept users.
  void reserve(size_t users) { users_.reserve(users); }
  // A user whose counters grew: its entry before the tick (nothing: it had none) and what its
  // sessions added to node totals. A user kept already keeps its first record.
  void keep_user(const std::string& username, std::optional<core::UserReadings> pre_tick_entry,
                 NodeDeltas node_deltas);
  bool empty() const { return users_.empty(); }

  // The counters of every kept user are committed: nothing of theirs is put back.
  void committed();
  // The tick failed: each kept user's traffic state entry becomes what the tick found (no
  // entry when it had none), and the node totals lose what those users added (a node entry
  // the tick created goes when it is back at zero). Takes each map's lock around its changes.
  void put_back();

 private:
  struct Kept {
    std::optional<core::UserReadings> entry;
    NodeDeltas node_deltas;
  };
  // In the order kept; put_back() takes them by name, the first record of a name.
  std::vector<std::pair<std::string, Kept>> users_;
  std::map<std::string, bool> node_existed_;
};

}  // namespace tarvo::traffic
