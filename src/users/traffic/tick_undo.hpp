#pragma once
// What a failed traffic tick puts back. The tick moves each user's session baselines and the
// node totals in memory as it adds the counter growth to the user rows; when the rows are not
// committed, a baseline that moved on would lose those bytes for good. So the tick keeps, for
// each user whose counters grew, the user's traffic state entry as its turn found it and the
// bytes it added to node totals, until a commit writes the counters; a tick that fails puts
// back what is still kept.
//
// The entries are noted as flat records (their texts side by side in one buffer of the undo's
// own), not as copies of the entries: a turn notes its user's readings before it changes them
// where they are kept, and the note is dropped again when the user's counters did not grow.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "core/traffic_state_map.hpp"

namespace tarvo::traffic {

using Json = pyjson::Json;

struct NodeDelta {
  int64_t rx = 0;
  int64_t tx = 0;
};
// Node key ("node_<id>") -> bytes added to its totals.
using NodeDeltas = std::map<std::string, NodeDelta>;

class TrafficUndo {
 public:
  // The room of the last undo of this thread, when it was not too large to keep.
  TrafficUndo();
  ~TrafficUndo();
  TrafficUndo(const TrafficUndo&) = delete;
  TrafficUndo& operator=(const TrafficUndo&) = delete;

  // The first time the tick changes a node's totals: whether the node had an entry before.
  void note_node_entry(const std::string& node_key, bool existed);
  // Room for this many kept users.
  void reserve(size_t users);

  // The user's entry as the turn found it (null: it had none; `other`: the value it had when
  // that was no object, taken out of the entry), noted before the turn changes it. A note
  // stands until the next one: keep_user() keeps it, a later note replaces it.
  void note_found(const core::UserReadings* entry, std::optional<Json> other = std::nullopt);
  // Bytes the noted user's sessions added to a node's totals.
  void note_node_traffic(std::string_view node_key, int64_t rx, int64_t tx);
  // The user of the last note had its counters grow: the note is kept with the node traffic
  // noted since. A user kept already keeps its first record.
  void keep_user(std::string_view username);
  bool empty() const { return room_.users.empty(); }

  // The counters of every kept user are committed: nothing of theirs is put back.
  void committed();
  // The tick failed: each kept user's traffic state entry becomes what the tick found (no
  // entry when it had none), and the node totals lose what those users added (a node entry
  // the tick created goes when it is back at zero). Takes each map's lock around its changes.
  void put_back();

 private:
  static constexpr size_t npos = static_cast<size_t>(-1);
  // A text in the room's texts.
  struct Text {
    size_t at = 0;
    size_t size = 0;
  };
  struct Reading {
    Text key;
    int64_t rx = 0;
    int64_t tx = 0;
    double last_seen = 0;
    Text server_id;
    size_t other = npos;  // the value among the others when it was no reading of the tick's form
  };
  struct NodeTraffic {
    Text node_key;
    int64_t rx = 0;
    int64_t tx = 0;
  };
  enum class Found : uint8_t { none, other, readings };
  // Where a note's or a kept user's records start in each list of the room.
  struct Marks {
    size_t readings = 0;
    size_t texts = 0;
    size_t others = 0;
    size_t nodes = 0;
  };
  struct Kept {
    Text name;
    Found found = Found::none;
    size_t other = npos;  // the user's value when it was no object
    Marks from;           // its records, up to the next user's
    Marks to;
  };
  // Every record side by side, the texts in one buffer.
  struct Room {
    std::vector<Kept> users;
    std::vector<Reading> readings;
    std::string texts;
    std::vector<Json> others;
    std::vector<NodeTraffic> nodes;
    void clear();
    size_t bytes() const;
  };

  // The room an undo of this thread gave back, for the next one.
  static std::optional<Room>& spare_room();
  Text add_text(std::string_view text);
  std::string_view text(Text t) const { return {room_.texts.data() + t.at, t.size}; }
  Marks marks() const;
  core::UserReadings entry_of(const Kept& kept);
  void forget_note();

  Room room_;
  // The last note, not yet kept.
  Found note_found_ = Found::none;
  size_t note_other_ = npos;
  Marks note_;
  bool noted_ = false;
  std::map<std::string, bool> node_existed_;
};

}  // namespace tarvo::traffic
