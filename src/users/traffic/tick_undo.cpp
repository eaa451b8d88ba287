#include "users/traffic/tick_undo.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/traffic_state.hpp"
#include "users/traffic/session_record.hpp"

namespace tarvo::traffic {

namespace {

int64_t less_by(const Json& stored, int64_t delta) {
  int64_t out = 0;
  if (__builtin_sub_overflow(safe_int(stored), delta, &out))
    return std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

void TrafficUndo::note_node_entry(const std::string& node_key, bool existed) {
  node_existed_.try_emplace(node_key, existed);
}

void TrafficUndo::keep_user(const std::string& username,
                            std::optional<core::UserReadings> pre_tick_entry,
                            NodeDeltas node_deltas) {
  users_.emplace_back(username, Kept{std::move(pre_tick_entry), std::move(node_deltas)});
}

void TrafficUndo::committed() {
  users_.clear();
}

void TrafficUndo::put_back() {
  if (users_.empty()) return;
  // By name, the first record of each name: entries put back that the state no longer has go
  // to its end in name order.
  std::stable_sort(users_.begin(), users_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  users_.erase(std::unique(users_.begin(), users_.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               users_.end());
  core::with_traffic_state_map([&](core::TrafficStateMap& state) {
    // Entries put back that the state no longer has go to its end, in name order.
    for (auto& [username, kept] : users_) {
      if (kept.entry) {
        state[username] = std::move(*kept.entry);
      } else {
        state.erase(username);
      }
    }
  });
  NodeDeltas added;
  for (const auto& [username, kept] : users_) {
    for (const auto& [node_key, delta] : kept.node_deltas) {
      added[node_key].rx += delta.rx;
      added[node_key].tx += delta.tx;
    }
  }
  if (!added.empty()) {
    core::with_node_traffic_state([&](Json& totals) {
      for (const auto& [node_key, delta] : added) {
        auto it = totals.find(node_key);
        if (it == totals.end() || !it->is_object()) continue;
        int64_t rx = less_by((*it)["total_rx"], delta.rx);
        int64_t tx = less_by((*it)["total_tx"], delta.tx);
        auto existed = node_existed_.find(node_key);
        if (rx == 0 && tx == 0 && existed != node_existed_.end() && !existed->second) {
          totals.erase(node_key);
        } else {
          (*it)["total_rx"] = rx;
          (*it)["total_tx"] = tx;
        }
      }
    });
  }
  users_.clear();
}

}  // namespace tarvo::traffic
