#include "core/traffic_state_map.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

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
    if (key != kMembers[i]) return std::nullopt;
    at[i++] = &member;
  }
  auto counter = [](const Json& v) -> std::optional<int64_t> {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
  };
  std::optional<int64_t> rx = counter(*at[0]);
  std::optional<int64_t> tx = counter(*at[1]);
  if (!rx || !tx || !at[2]->is_number_float() || !at[3]->is_string()) return std::nullopt;
  return SessionReading{*rx, *tx, at[2]->get<double>(), at[3]->get<std::string>()};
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
  const SessionReading& r = stored.reading;
  out += "{\"rx\": ";
  pyjson::append_integer(out, r.rx);
  out += ", \"tx\": ";
  pyjson::append_integer(out, r.tx);
  out += ", \"last_seen\": ";
  pyjson::append_float(out, r.last_seen);
  out += ", \"server_id\": ";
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

}  // namespace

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

bool operator==(const UserReadings& readings, const Json& value) {
  return readings.to_json() == value;
}

TrafficStateMap& TrafficStateMap::operator=(const TrafficStateMap& other) {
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

size_t TrafficStateMap::place_or_add(std::string_view name, bool& added) {
  added = false;
  if (size_t place = place_of(name); place != npos) return place;
  Item& item = items_.emplace_back(Item{std::string(name), {}, true});
  index_.emplace(item.name, items_.size() - 1);
  added = true;
  return items_.size() - 1;
}

UserReadings* TrafficStateMap::find_at(size_t place, std::string_view name) {
  if (place < items_.size() && items_[place].live && items_[place].name == name)
    return &items_[place].value;
  return find(name);
}

bool TrafficStateMap::erase(std::string_view name) {
  auto it = index_.find(name);
  if (it == index_.end()) return false;
  Item& item = items_[it->second];
  index_.erase(it);
  item.live = false;
  item.value = {};
  ++dead_;
  if (dead_ > 64 && dead_ > index_.size()) compact();
  return true;
}

void TrafficStateMap::clear() {
  index_.clear();
  items_.clear();
  dead_ = 0;
}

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
  for (const auto& [name, value] : *members) out[name] = UserReadings::from_json(value);
  return out;
}

Json TrafficStateMap::to_json() const {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  for_each([&](const std::string& name, const UserReadings& value) {
    members.emplace_back(name, value.to_json());
  });
  return out;
}

std::string TrafficStateMap::dumps() const {
  std::string out;
  if (empty()) return "{}";
  out.reserve(std::max(size() * 128, last_dump_ + last_dump_ / 16));
  out += '{';
  bool first = true;
  for_each([&](const std::string& name, const UserReadings& value) {
    if (!first) out += ", ";
    first = false;
    pyjson::append_string(out, name);
    out += ": ";
    write_user(out, value);
  });
  out += '}';
  last_dump_ = out.size();
  return out;
}

}  // namespace tarvo::core
