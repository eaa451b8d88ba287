#pragma once
// The session state of the traffic accounting in types of its own: user name -> the user's
// stored readings (session key -> {rx, tx, last_seen, server_id}), in the order they were
// stored, as the state file holds them. A reading in the form the tick writes is held as
// numbers and a text; any other stored value (hand-edited, from an older writer) is kept as
// the JSON it was, and so is a user's value that is no object, so that the file written back
// is the one read, byte for byte.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::core {

using Json = pyjson::Json;

// One session's counters as a tick last saw them, from the server's side of the tunnel.
struct SessionReading {
  int64_t rx = 0;         // what the server received
  int64_t tx = 0;         // what the server sent
  double last_seen = 0;   // epoch seconds
  std::string server_id;  // as stored (the tick writes it cleaned)
  bool operator==(const SessionReading&) const = default;
};

// A counter of a stored reading in the tick's form: an integer within int64; nothing for any other
// value.
std::optional<int64_t> stored_counter(const Json& value);

// One stored reading under its key: `reading` when the value has the tick's form
// ({"rx": int, "tx": int, "last_seen": float, "server_id": text}, in that order), else the
// value as it was stored in `other`.
struct StoredReading {
  std::string key;
  SessionReading reading;
  std::optional<Json> other;

  Json value_json() const;
};

// One user's value: its readings in stored order, or (`other`) a value that is no object.
struct UserReadings {
  std::vector<StoredReading> readings;
  std::optional<Json> other;

  // The reading under `key`, or null.
  StoredReading* find(std::string_view key);
  const StoredReading* find(std::string_view key) const;
  // Stores `reading` under `key` in the tick's form: in place when the key is there, else at
  // the end. Its position among the readings.
  size_t put(std::string_view key, SessionReading reading);
  void erase(std::string_view key);

  static UserReadings from_json(const Json& value);
  Json to_json() const;
};
// Equal when the JSON forms are (for comparing with a stored value).
bool operator==(const UserReadings& readings, const Json& value);

// User name -> readings, in insertion order (a name stored again after its removal goes to the
// end, as in a JSON object).
class TrafficStateMap {
 public:
  TrafficStateMap() = default;
  TrafficStateMap(const TrafficStateMap& other) { *this = other; }
  TrafficStateMap& operator=(const TrafficStateMap& other);
  TrafficStateMap(TrafficStateMap&&) = default;
  TrafficStateMap& operator=(TrafficStateMap&&) = default;

  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  UserReadings* find(std::string_view name);
  const UserReadings* find(std::string_view name) const;
  bool contains(std::string_view name) const { return index_.count(name) > 0; }
  // The user's value, an empty object appended when it has none.
  UserReadings& operator[](std::string_view name);
  // True when the name had a value.
  bool erase(std::string_view name);

  // A value's place among those kept, so that a caller that comes back to a name does without
  // its lookup. A place stays the name's until an erase() compacts the map or clear() empties
  // it, and find_at() checks it.
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t place_of(std::string_view name) const;
  // The same, taken at `hint` when the name's value is there (npos: none known), else looked up.
  size_t place_of(std::string_view name, size_t hint) const;
  // The place of the name's value, an empty object appended when it has none (`added`).
  size_t place_or_add(std::string_view name, bool& added);
  // Places are below this.
  size_t places() const { return items_.size(); }
  // The value of `name`, taken at `place` when it is there (npos: none known), else looked up;
  // null when it has none.
  UserReadings* find_at(size_t place, std::string_view name);
  void clear();

  // Every (name, value) in order.
  template <class F>
  void for_each(F&& f) {
    for (Item& item : items_)
      if (item.live) f(static_cast<const std::string&>(item.name), item.value);
  }
  template <class F>
  void for_each(F&& f) const {
    for (const Item& item : items_)
      if (item.live) f(item.name, item.value);
  }

  // Every (place, name, value) in order.
  template <class F>
  void for_each_place(F&& f) const {
    for (size_t place = 0; place < items_.size(); ++place)
      if (items_[place].live) f(place, items_[place].name, items_[place].value);
  }

  // From the object of the state file (a value that is no object gives an empty map), and back.
  static TrafficStateMap from_json(const Json& state);
  // What from_json(pyjson::loads(text)) gives, read from the text without the JSON document
  // between (a whole state file's worth of objects at start-up); nothing where loads() must be
  // asked instead (a text that holds no object, a fault, the rare corners).
  static std::optional<TrafficStateMap> loads(std::string_view text);
  Json to_json() const;
  // What pyjson::dumps(to_json()) gives, written from the typed values.
  std::string dumps() const;
  // dumps()'s text in pieces, for a writer that needs no buffer of the whole: made in `buffer`
  // (emptied first, and kept by the caller from one call to the next), handed to `put` each time
  // it holds at least `piece` bytes and at the end, emptied after each.
  void dump_pieces(std::string& buffer, size_t piece,
                   const std::function<void(std::string_view)>& put) const;

 private:
  struct Item {
    std::string name;
    UserReadings value;
    bool live = true;
  };
  void compact();
  // Appends `name`'s value as operator[] and an assignment would: a name already kept keeps its
  // place and takes the value.
  void append(std::string&& name, UserReadings&& value);
  // The text into `out`, handed to `flush` (which may empty it) after each user once it holds
  // at least `piece` bytes.
  template <class Flush>
  void write_text(std::string& out, size_t piece, Flush&& flush) const;

  // A deque keeps its elements in place as it grows, so the index can view their names.
  std::deque<Item> items_;
  std::unordered_map<std::string_view, size_t> index_;
  size_t dead_ = 0;
  // The length of the last text dumps() wrote, which sizes the next one's buffer: a state
  // written every tick changes little between two.
  mutable size_t last_dump_ = 0;
};

}  // namespace tarvo::core
