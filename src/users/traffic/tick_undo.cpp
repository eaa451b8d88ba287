#include "users/traffic/tick_undo.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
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

void TrafficUndo::reserve(size_t users) {
  users_.reserve(users);
  readings_.reserve(users);
  // A user's name and a reading's key and server id, as most of them run.
  texts_.reserve(users * 64);
}

TrafficUndo::Text TrafficUndo::add_text(std::string_view text) {
  Text out{texts_.size(), text.size()};
  texts_.append(text);
  return out;
}

void TrafficUndo::forget_note() {
  if (!noted_) return;
  readings_.resize(note_.readings);
  texts_.resize(note_.texts);
  others_.resize(note_.others);
  note_.other.reset();
  noted_ = false;
}

void TrafficUndo::note_found(const core::UserReadings* entry, std::optional<Json> other) {
  forget_note();
  noted_ = true;
  note_.readings = readings_.size();
  note_.texts = texts_.size();
  note_.others = others_.size();
  if (other) {
    note_.found = Found::other;
    note_.other = std::move(other);
    return;
  }
  if (!entry) {
    note_.found = Found::none;
    return;
  }
  if (entry->other) {
    note_.found = Found::other;
    note_.other = entry->other;
    return;
  }
  note_.found = Found::readings;
  for (const core::StoredReading& stored : entry->readings) {
    Reading& saved = readings_.emplace_back();
    saved.key = add_text(stored.key);
    if (stored.other) {
      saved.other = others_.size();
      others_.push_back(*stored.other);
      continue;
    }
    saved.rx = stored.reading.rx;
    saved.tx = stored.reading.tx;
    saved.last_seen = stored.reading.last_seen;
    saved.server_id = add_text(stored.reading.server_id);
  }
}

void TrafficUndo::keep_user(std::string_view username, NodeDeltas node_deltas) {
  if (!noted_) return;
  Kept& kept = users_.emplace_back();
  kept.name = add_text(username);
  kept.found = note_.found;
  kept.other = std::move(note_.other);
  kept.first = note_.readings;
  kept.count = readings_.size() - note_.readings;
  kept.node_deltas = std::move(node_deltas);
  note_.other.reset();
  noted_ = false;
}

core::UserReadings TrafficUndo::entry_of(Kept& kept) {
  core::UserReadings out;
  if (kept.found == Found::other) {
    out.other = std::move(kept.other);
    return out;
  }
  out.readings.reserve(kept.count);
  for (size_t i = kept.first; i < kept.first + kept.count; ++i) {
    Reading& saved = readings_[i];
    core::StoredReading& stored = out.readings.emplace_back();
    stored.key = text(saved.key);
    if (saved.other != npos) {
      stored.other = std::move(others_[saved.other]);
      continue;
    }
    stored.reading = {saved.rx, saved.tx, saved.last_seen, std::string(text(saved.server_id))};
  }
  return out;
}

void TrafficUndo::committed() {
  users_.clear();
  readings_.clear();
  texts_.clear();
  others_.clear();
  note_ = {};
  noted_ = false;
}

void TrafficUndo::put_back() {
  forget_note();
  if (users_.empty()) return;
  // By name, the first record of each name: entries put back that the state no longer has go
  // to its end in name order.
  std::stable_sort(users_.begin(), users_.end(),
                   [&](const Kept& a, const Kept& b) { return text(a.name) < text(b.name); });
  users_.erase(
      std::unique(users_.begin(), users_.end(),
                  [&](const Kept& a, const Kept& b) { return text(a.name) == text(b.name); }),
      users_.end());
  core::with_traffic_state_map([&](core::TrafficStateMap& state) {
    for (Kept& kept : users_) {
      if (kept.found == Found::none) {
        state.erase(text(kept.name));
      } else {
        state[text(kept.name)] = entry_of(kept);
      }
    }
  });
  NodeDeltas added;
  for (const Kept& kept : users_) {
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
  committed();
}

}  // namespace tarvo::traffic
