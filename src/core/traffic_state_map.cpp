/*
 * Turns the session state between JSON, typed values and text, and keeps the map's name index in
 * step with its items. Reading goes down from the map to each user and each reading, and a value
 * that does not fit the typed form is carried along as raw JSON. Writing tries a fast path for
 * each user and falls back to the escaping JSON writer. Items stand in a deque and the index holds
 * views of their names, so an index entry must not outlive or lose sight of its item. An erased
 * item stays as a dead slot until compaction renumbers the places. No lock is taken here.
 */
#include "core/traffic_state_map.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/pytext.hpp"

namespace tarvo::core {
namespace {

// The reading of a value stored in the tick's form; nothing for any other value.
std::optional<SessionReading> reading_of(const Json& value) {
  static constexpr std::array<std::string_view, 4> kMembers = {"rx", "tx", "last_seen",
                                                               "server_id"};
  const auto* members = value.get_ptr<const Json::object_t*>();
  if (!members || members->size() != kMembers.size()) return std::nullopt;
  std::array<const Json*, 4> at{};
  size_t i = 0;
  for (const auto& [key, member] : *members) {
    // The order counts too: an object with "tx" before "rx" is refused and kept as JSON, because
    // the typed form would write its members back in another order.
    if (key != kMembers[i]) return std::nullopt;
    at[i++] = &member;
  }
  std::optional<int64_t> rx = stored_counter(*at[0]);
  std::optional<int64_t> tx = stored_counter(*at[1]);
  // An integer last_seen is refused as well: 5 held as a double would be written back as 5.0.
  if (!rx || !tx || !at[2]->is_number_float() || !at[3]->is_string()) return std::nullopt;
  return SessionReading{*rx, *tx, at[2]->get<double>(), at[3]->get<std::string>()};
}

// `text` copied to `at`; the end of the copy.
char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// A reading's text up to its time, `{"rx": …, "tx": …, "last_seen": `, at `at` (room for 80
// bytes); its end.
char* put_counters(char* at, const SessionReading& r) {
  // An int64 takes at most 20 characters, sign included, so the fixed parts (7 + 8 + 15) and two
  // counters come to 70 of the 80 bytes. That is also why the result of to_chars is used without
  // an error check.
  at = put(at, "{\"rx\": ");
  at = std::to_chars(at, at + 24, r.rx).ptr;
  at = put(at, ", \"tx\": ");
  at = std::to_chars(at, at + 24, r.tx).ptr;
  return put(at, ", \"last_seen\": ");
}

Json reading_json(const SessionReading& r) {
  Json out = Json::object();
  out["rx"] = r.rx;
  out["tx"] = r.tx;
  out["last_seen"] = r.last_seen;
  out["server_id"] = r.server_id;
  return out;
}

void write_reading(std::string& out, const StoredReading& stored) {
  if (stored.other) {
    pyjson::append_dumps(out, *stored.other);
    return;
  }
  // The members up to the server id's text go in one piece.
  const SessionReading& r = stored.reading;
  // 70 bytes of counters and 15 for the server_id member's name leave 43 for the time, more than
  // the shortest form of a double needs. The server id itself has no bound and goes straight to
  // the string.
  char head[128];
  char* at = put_counters(head, r);
  if (std::isfinite(r.last_seen)) {
    at += pytext::float_repr_chars(r.last_seen, at);
  } else {
    // An infinite or NaN time is left to the JSON writer, which appends to the string. What stands
    // in the buffer has to go out first to keep the order, and the buffer is then filled again
    // from its start.
    out.append(head, at);
    pyjson::append_float(out, r.last_seen);
    at = head;
  }
  at = put(at, ", \"server_id\": ");
  out.append(head, at);
  pyjson::append_string(out, r.server_id);
  out += '}';
}

void write_user(std::string& out, const UserReadings& user) {
  if (user.other) {
    pyjson::append_dumps(out, *user.other);
    return;
  }
  if (user.readings.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const StoredReading& stored : user.readings) {
    if (!first) out += ", ";
    first = false;
    pyjson::append_string(out, stored.key);
    out += ": ";
    write_reading(out, stored);
  }
  out += '}';
}

// Whether the JSON writer writes the text as it is between its quotes. No early end, so that
// the compiler checks many bytes at a time.
bool plain(std::string_view text) {
  unsigned bad = 0;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // Stricter than JSON asks: DEL and every byte of a non-ASCII character count as not plain, so
    // such a text takes the escaping path.
    bad |= static_cast<unsigned>(b < 0x20) | static_cast<unsigned>(b >= 0x7F) |
           static_cast<unsigned>(b == '"') | static_cast<unsigned>(b == '\\');
  }
  return bad == 0;
}

// Room for a reading's text beside its key and server id: the members' names and separators,
// two counters and a time.
constexpr size_t kReadingRoom = 128;

// `"name": value` of a user whose readings all have the tick's form and whose texts need no
// escape (nearly every user), written in one stretch of room made at once; false, with nothing
// written, for any other.
bool write_plain_user(std::string& out, const std::string& name, const UserReadings& user) {
  if (user.other || !plain(name)) return false;
  // The name's quotes, colon and braces take 6 of these 8 bytes. A reading's fixed text, with its
  // separator and both counters, takes 94 of kReadingRoom, which leaves 34 for the time. The
  // writes below go through a bare pointer, so a longer format needs more room here.
  size_t room = name.size() + 8;
  for (const StoredReading& stored : user.readings) {
    const SessionReading& r = stored.reading;
    // Every reading is checked before the string is touched; that is what lets a false return
    // leave it unchanged for the caller's fallback.
    if (stored.other || !std::isfinite(r.last_seen) || !plain(stored.key) || !plain(r.server_id))
      return false;
    room += stored.key.size() + r.server_id.size() + kReadingRoom;
  }
  const size_t start = out.size();
  out.resize(start + room);
  char* at = out.data() + start;
  *at++ = '"';
  at = put(at, name);
  at = put(at, "\": {");
  bool first = true;
  for (const StoredReading& stored : user.readings) {
    const SessionReading& r = stored.reading;
    if (!first) at = put(at, ", ");
    first = false;
    *at++ = '"';
    at = put(at, stored.key);
    at = put(at, "\": ");
    at = put_counters(at, r);
    at += pytext::float_repr_chars(r.last_seen, at);
    at = put(at, ", \"server_id\": \"");
    at = put(at, r.server_id);
    at = put(at, "\"}");
  }
  *at++ = '}';
  // Cuts off the room that was not used; until here the string's length is only the estimate.
  out.resize(static_cast<size_t>(at - out.data()));
  return true;
}

}  // namespace

std::optional<int64_t> stored_counter(const Json& value) {
  // Unsigned is asked first because an unsigned value also counts as an integer, and reading it as
  // int64 would wrap. 9223372036854775807 passes, 9223372036854775808 gives nothing.
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

Json StoredReading::value_json() const {
  return other ? *other : reading_json(reading);
}

StoredReading* UserReadings::find(std::string_view key) {
  for (StoredReading& stored : readings)
    if (stored.key == key) return &stored;
  return nullptr;
}

const StoredReading* UserReadings::find(std::string_view key) const {
  for (const StoredReading& stored : readings)
    if (stored.key == key) return &stored;
  return nullptr;
}

// A user value that was no object is dropped here, so the user becomes an object with this
// reading. The returned position holds until an erase() moves later readings forward.
size_t UserReadings::put(std::string_view key, SessionReading reading) {
  other.reset();
  if (StoredReading* stored = find(key)) {
    stored->reading = std::move(reading);
    stored->other.reset();
    return static_cast<size_t>(stored - readings.data());
  }
  readings.push_back({std::string(key), std::move(reading), std::nullopt});
  return readings.size() - 1;
}

void UserReadings::erase(std::string_view key) {
  std::erase_if(readings, [&](const StoredReading& stored) { return stored.key == key; });
}

// Does not fail: what has no typed form is kept in `other`, of the user or of the single reading,
// so to_json() can give it back unchanged.
UserReadings UserReadings::from_json(const Json& value) {
  UserReadings out;
  const auto* members = value.get_ptr<const Json::object_t*>();
  if (!members) {
    out.other = value;
    return out;
  }
  out.readings.reserve(members->size());
  for (const auto& [key, member] : *members) {
    StoredReading stored{key, {}, std::nullopt};
    if (std::optional<SessionReading> reading = reading_of(member)) {
      stored.reading = std::move(*reading);
    } else {
      stored.other = member;
    }
    out.readings.push_back(std::move(stored));
  }
  return out;
}

Json UserReadings::to_json() const {
  if (other) return *other;
  Json out = Json::object();
  // The keys are those of one object already: appended without a search.
  auto& members = out.get_ref<Json::object_t&>();
  for (const StoredReading& stored : readings)
    members.emplace_back(stored.key, stored.value_json());
  return out;
}

// Builds the user's whole JSON form for each comparison.
bool operator==(const UserReadings& readings, const Json& value) {
  return readings.to_json() == value;
}

TrafficStateMap& TrafficStateMap::operator=(const TrafficStateMap& other) {
  // Copying the index would leave views into the other map's names, so each user is added anew.
  // Dead slots are not copied, so a place in the copy can differ from the one in the source.
  // Without this check, a self-assignment would clear the map before reading it.
  if (this == &other) return *this;
  clear();
  other.for_each(
      [&](const std::string& name, const UserReadings& value) { (*this)[name] = value; });
  return *this;
}

UserReadings* TrafficStateMap::find(std::string_view name) {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &items_[it->second].value;
}

const UserReadings* TrafficStateMap::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &items_[it->second].value;
}

UserReadings& TrafficStateMap::operator[](std::string_view name) {
  bool added = false;
  return items_[place_or_add(name, added)].value;
}

size_t TrafficStateMap::place_of(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? npos : it->second;
}

size_t TrafficStateMap::place_of(std::string_view name, size_t hint) const {
  // The live check is needed because a dead slot keeps its name: after an erase and a new store,
  // the name's value stands further back.
  if (hint < items_.size() && items_[hint].live && items_[hint].name == name) return hint;
  return place_of(name);
}

size_t TrafficStateMap::place_or_add(std::string_view name, bool& added) {
  added = false;
  if (size_t place = place_of(name); place != npos) return place;
  Item& item = items_.emplace_back(Item{std::string(name), {}, true});
  // The key must view the item's own name, not the argument, whose text may be gone after the
  // call.
  index_.emplace(item.name, items_.size() - 1);
  added = true;
  return items_.size() - 1;
}

UserReadings* TrafficStateMap::find_at(size_t place, std::string_view name) {
  if (place < items_.size() && items_[place].live && items_[place].name == name)
    return &items_[place].value;
  return find(name);
}

// Removes the index entry and empties the value, but leaves the slot, so other names keep their
// places unless compaction runs.
bool TrafficStateMap::erase(std::string_view name) {
  auto it = index_.find(name);
  if (it == index_.end()) return false;
  Item& item = items_[it->second];
  index_.erase(it);
  item.live = false;
  item.value = {};
  ++dead_;
  // The size is the count after this removal: 65 dead slots with 64 live names compact, 65 with 65
  // wait. The cost of moving everything is thus spread over many erases, and a small map is left
  // alone.
  if (dead_ > 64 && dead_ > index_.size()) compact();
  return true;
}

void TrafficStateMap::clear() {
  index_.clear();
  items_.clear();
  dead_ = 0;
}

// Closes the gaps in order: live items at places 0 and 2 around a dead one end at 0 and 1. Places
// and value pointers taken before are void. The index is rebuilt in full because its views point
// at names that have moved.
void TrafficStateMap::compact() {
  std::deque<Item> kept;
  for (Item& item : items_)
    if (item.live) kept.push_back(std::move(item));
  items_ = std::move(kept);
  index_.clear();
  index_.reserve(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].name, i);
  dead_ = 0;
}

TrafficStateMap TrafficStateMap::from_json(const Json& state) {
  TrafficStateMap out;
  const auto* members = state.get_ptr<const Json::object_t*>();
  if (!members) return out;
  out.index_.reserve(members->size());
  for (const auto& [name, value] : *members)
    out.append(std::string(name), UserReadings::from_json(value));
  return out;
}

// The item is added first so that the index can view its final name. For a repeated name
// try_emplace changes nothing: the value moves to the first place and the extra item is removed,
// so "a", "b", "a" gives a, b with the last value of a.
void TrafficStateMap::append(std::string&& name, UserReadings&& value) {
  Item& item = items_.emplace_back(Item{std::move(name), std::move(value), true});
  auto [at, fresh] = index_.try_emplace(item.name, items_.size() - 1);
  if (fresh) return;
  items_[at->second].value = std::move(item.value);
  items_.pop_back();
}

Json TrafficStateMap::to_json() const {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  for_each([&](const std::string& name, const UserReadings& value) {
    members.emplace_back(name, value.to_json());
  });
  return out;
}

// The separator hangs on a flag, not on an empty `out`, since `flush` may empty it between users.
// A user's text is not split, so a piece can exceed the limit, and the closing brace is left in
// `out` for the caller.
template <class Flush>
void TrafficStateMap::write_text(std::string& out, size_t piece, Flush&& flush) const {
  if (empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for_each([&](const std::string& name, const UserReadings& value) {
    if (!first) out += ", ";
    first = false;
    if (!write_plain_user(out, name, value)) {
      pyjson::append_string(out, name);
      out += ": ";
      write_user(out, value);
    }
    if (out.size() >= piece) flush(out);
  });
  out += '}';
}

std::string TrafficStateMap::dumps() const {
  if (empty()) return "{}";
  std::string out;
  // Allows 128 bytes a user or the last length plus a sixteenth, whichever is more: after a text
  // of 160000 bytes, 170000 are reserved unless the user count asks for more.
  out.reserve(std::max(size() * 128, last_dump_ + last_dump_ / 16));
  write_text(out, std::string::npos, [](std::string&) {});
  // Written from a const method, so two calls at once on one map need a lock around them.
  last_dump_ = out.size();
  return out;
}

// `put` must use or copy its view before it returns, as the buffer is emptied right after. An
// empty map gives the single piece "{}".
void TrafficStateMap::dump_pieces(std::string& buffer, size_t piece,
                                  const std::function<void(std::string_view)>& put) const {
  buffer.clear();
  // A user's text seldom passes a few hundred bytes: the buffer holds a piece and the user that
  // crosses its end without growing.
  if (buffer.capacity() < piece + piece / 8) buffer.reserve(piece + piece / 8);
  write_text(buffer, piece, [&](std::string& out) {
    put(out);
    out.clear();
  });
  if (!buffer.empty()) put(buffer);
  buffer.clear();
}

}  // namespace tarvo::core
