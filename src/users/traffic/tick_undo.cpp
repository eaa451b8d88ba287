/*
 * Keeps, per user, what a failed tick needs to restore the traffic state and to lower the node
 * totals. A user's turn opens a note with note_found, adds its node traffic, and keep_user turns
 * the note into a record; a note not kept is cut off again by the next one. All records share the
 * flat arrays of one room and refer to them by position. A commit empties the records, while
 * put_back applies them first and then empties them.
 */
#include "users/traffic/tick_undo.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "core/traffic_state.hpp"
#include "users/traffic/session_record.hpp"
#include "users/traffic/user_row_writes.hpp"

namespace tarvo::traffic {

namespace {

// A subtraction below the int64 range stops at its lowest value instead of wrapping.
int64_t less_by(const Json& stored, int64_t delta) {
  int64_t out = 0;
  if (__builtin_sub_overflow(safe_int(stored), delta, &out))
    return std::numeric_limits<int64_t>::min();
  return out;
}

// An undo's room is kept for the next undo of its thread only up to this size, so that the
// tick of a large installation does not hold its room between ticks.
constexpr size_t kKeptRoomBytes = size_t{8} << 20;

}  // namespace

void TrafficUndo::Room::clear() {
  users.clear();
  readings.clear();
  texts.clear();
  others.clear();
  nodes.clear();
}

// Counts capacity, not size, since capacity is what stays allocated after clear(). Memory held
// inside the Json values is not included.
size_t TrafficUndo::Room::bytes() const {
  return users.capacity() * sizeof(Kept) + readings.capacity() * sizeof(Reading) +
         texts.capacity() + others.capacity() * sizeof(Json) +
         nodes.capacity() * sizeof(NodeTraffic);
}

// One spare per thread, so taking it or handing it back needs no lock.
std::optional<TrafficUndo::Room>& TrafficUndo::spare_room() {
  thread_local std::optional<Room> spare;
  return spare;
}

TrafficUndo::TrafficUndo() {
  if (std::optional<Room>& spare = spare_room()) {
    room_ = std::move(*spare);
    // A moved-from optional still holds a value; without the reset, a second undo on this thread
    // would take the emptied room as a spare.
    spare.reset();
  }
}

TrafficUndo::~TrafficUndo() {
  if (room_.bytes() > kKeptRoomBytes) return;
  room_.clear();
  spare_room() = std::move(room_);
}

// The first answer for a node stands: once the tick has created the entry, a later call with true
// must not hide that it was new.
void TrafficUndo::note_node_entry(const std::string& node_key, bool existed) {
  node_existed_.try_emplace(node_key, existed);
}

void TrafficUndo::reserve(size_t users) {
  room_.users.reserve(users);
  room_.readings.reserve(users);
  room_.nodes.reserve(users);
  // A user's name and a reading's key and server id, as most of them run.
  room_.texts.reserve(users * 96);
}

// Gives an offset and a length rather than a view, because a later append may reallocate the
// buffer.
TrafficUndo::Text TrafficUndo::add_text(std::string_view text) {
  Text out{room_.texts.size(), text.size()};
  room_.texts.append(text);
  return out;
}

TrafficUndo::Marks TrafficUndo::marks() const {
  return {room_.readings.size(), room_.texts.size(), room_.others.size(), room_.nodes.size()};
}

// Truncating is enough because the open note is always the tail of the four arrays; kept records
// lie before its marks.
void TrafficUndo::forget_note() {
  if (!noted_) return;
  room_.readings.resize(note_.readings);
  room_.texts.resize(note_.texts);
  room_.others.resize(note_.others);
  room_.nodes.resize(note_.nodes);
  noted_ = false;
}

void TrafficUndo::note_found(const core::UserReadings* entry, std::optional<Json> other) {
  forget_note();
  noted_ = true;
  note_ = marks();
  note_other_ = npos;
  // A non-object value is kept whole, and one passed in by the caller wins over the entry's own.
  if (other || (entry && entry->other)) {
    note_found_ = Found::other;
    note_other_ = room_.others.size();
    room_.others.push_back(other ? std::move(*other) : *entry->other);
    return;
  }
  if (!entry) {
    note_found_ = Found::none;
    return;
  }
  note_found_ = Found::readings;
  for (const core::StoredReading& stored : entry->readings) {
    Reading& saved = room_.readings.emplace_back();
    saved.key = add_text(stored.key);
    if (stored.other) {
      saved.other = room_.others.size();
      room_.others.push_back(*stored.other);
      continue;
    }
    saved.rx = stored.reading.rx;
    saved.tx = stored.reading.tx;
    saved.last_seen = stored.reading.last_seen;
    saved.server_id = add_text(stored.reading.server_id);
  }
}

void TrafficUndo::note_node_traffic(std::string_view node_key, int64_t rx, int64_t tx) {
  if (!noted_) return;
  // The search starts at this note's first node, so amounts merge within one user only: readings
  // of 100 and 50 bytes on one node become a single 150, while another user's amount stays
  // separate.
  for (size_t i = note_.nodes; i < room_.nodes.size(); ++i) {
    NodeTraffic& added = room_.nodes[i];
    if (text(added.node_key) != node_key) continue;
    added.rx = saturating_add(added.rx, rx);
    added.tx = saturating_add(added.tx, tx);
    return;
  }
  room_.nodes.push_back({add_text(node_key), rx, tx});
}

void TrafficUndo::keep_user(std::string_view username) {
  if (!noted_) return;
  Kept& kept = room_.users.emplace_back();
  kept.found = note_found_;
  kept.other = note_other_;
  kept.from = note_;
  kept.name = add_text(username);
  kept.to = marks();
  // Closing the note here protects the record, since forget_note would otherwise cut its data
  // away.
  noted_ = false;
}

// Moves the Json values out of the room, so each record can be turned into an entry only once.
core::UserReadings TrafficUndo::entry_of(const Kept& kept) {
  core::UserReadings out;
  if (kept.found == Found::other) {
    out.other = std::move(room_.others[kept.other]);
    return out;
  }
  out.readings.reserve(kept.to.readings - kept.from.readings);
  for (size_t i = kept.from.readings; i < kept.to.readings; ++i) {
    const Reading& saved = room_.readings[i];
    core::StoredReading& stored = out.readings.emplace_back();
    stored.key = text(saved.key);
    if (saved.other != npos) {
      stored.other = std::move(room_.others[saved.other]);
      continue;
    }
    stored.reading = {saved.rx, saved.tx, saved.last_seen, std::string(text(saved.server_id))};
  }
  return out;
}

void TrafficUndo::committed() {
  room_.clear();
  noted_ = false;
}

void TrafficUndo::put_back() {
  // A note still open belongs to a user that was never kept, so nothing is put back for it.
  forget_note();
  std::vector<Kept>& users = room_.users;
  if (users.empty()) return;
  // By name, the first record of each name: entries put back that the state no longer has go
  // to its end in name order.
  std::stable_sort(users.begin(), users.end(),
                   [&](const Kept& a, const Kept& b) { return text(a.name) < text(b.name); });
  // The stable sort leaves equal names in recording order, so the survivor holds the user's
  // earliest entry since the last commit.
  users.erase(
      std::unique(users.begin(), users.end(),
                  [&](const Kept& a, const Kept& b) { return text(a.name) == text(b.name); }),
      users.end());
  core::with_traffic_state_map([&](core::TrafficStateMap& state) {
    for (const Kept& kept : users) {
      if (kept.found == Found::none) {
        state.erase(text(kept.name));
      } else {
        state[text(kept.name)] = entry_of(kept);
      }
    }
  });
  // Totals are lowered by the uncommitted amounts, not reset to a copy, so traffic committed
  // earlier in the tick stays counted: a total of 1000 with 300 uncommitted returns to 700.
  NodeDeltas added;
  for (const Kept& kept : users) {
    for (size_t i = kept.from.nodes; i < kept.to.nodes; ++i) {
      const NodeTraffic& node = room_.nodes[i];
      NodeDelta& sum = added[std::string(text(node.node_key))];
      sum.rx += node.rx;
      sum.tx += node.tx;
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
        // An entry back at zero goes only if it was noted as absent before; a node without a note
        // keeps its entry with zeros.
        if (rx == 0 && tx == 0 && existed != node_existed_.end() && !existed->second) {
          totals.erase(node_key);
        } else {
          (*it)["total_rx"] = rx;
          (*it)["total_tx"] = tx;
        }
      }
    });
  }
  // Emptying the records makes a second put_back do nothing, so no amount is subtracted twice.
  committed();
}

}  // namespace tarvo::traffic
