// The session state's text read straight into the typed map, the map from_json(pyjson::loads())
// gives: readings in the tick's form become typed values as they are read, a value that is no
// object is read by the JSON reader. What the tick never writes (a reading of another form, a
// user with many readings, a fault) is left to the JSON reader for the whole text: the reader
// goes forward only, and does not read a part twice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/pyjson_fast.hpp"
#include "core/traffic_state_map.hpp"

namespace tarvo::core {
namespace {

namespace od = simdjson::ondemand;

// A user with more readings than this is left to the JSON reader (a repeated key is looked for
// among those read before).
constexpr size_t kTypedReadingsUpTo = 64;

// A scalar of the reading (no list, object or text), as the JSON reader holds it.
std::optional<Json> scalar(od::value value) {
  std::string_view token = value.raw_json_token();
  if (token.empty() || token[0] == '{' || token[0] == '[' || token[0] == '"') return std::nullopt;
  return pyjson::scalar_token(token);
}

// A counter of the tick's form: an integer within int64.
std::optional<int64_t> counter(od::value value) {
  std::optional<Json> number = scalar(value);
  return number ? stored_counter(*number) : std::nullopt;
}

// The reading of an object in the tick's form ({"rx": int, "tx": int, "last_seen": float,
// "server_id": text}, in that order, nothing else) into `out`, which stays empty for any other
// object. False for a fault of the text, after which the reader can go on with nothing.
bool typed_reading(od::object object, std::optional<SessionReading>& out) {
  static constexpr std::string_view kMembers[] = {"rx", "tx", "last_seen", "server_id"};
  SessionReading reading;
  size_t i = 0;
  for (auto field : object) {
    if (i == 4) return true;
    std::string_view key;
    od::value value;
    if (field.unescaped_key().get(key) || field.value().get(value)) return false;
    if (key != kMembers[i]) return true;
    switch (i++) {
      case 0:
      case 1: {
        std::optional<int64_t> count = counter(value);
        if (!count) return true;
        (i == 1 ? reading.rx : reading.tx) = *count;
        break;
      }
      case 2: {
        std::optional<Json> seen = scalar(value);
        if (!seen || !seen->is_number_float()) return true;
        reading.last_seen = seen->get<double>();
        break;
      }
      default: {
        std::string_view text;
        if (!value.raw_json_token().starts_with('"')) return true;
        if (value.get_string().get(text)) return false;
        reading.server_id = text;
      }
    }
  }
  if (i == 4) out = std::move(reading);
  return true;
}

// One reading's value, nested in the user's object; false where the JSON reader must read the
// whole text: an object of another form than the tick's, or a fault.
bool read_reading(od::value value, StoredReading& stored) {
  if (value.raw_json_token().starts_with('{')) {
    od::object object;
    std::optional<SessionReading> reading;
    if (value.get_object().get(object) || !typed_reading(object, reading) || !reading) return false;
    stored.reading = std::move(*reading);
    return true;
  }
  Json other;
  if (!pyjson::detail::fast_read(value, other, 2)) return false;
  stored.other = std::move(other);
  return true;
}

// One user's value, nested in the top object; false where the JSON reader must read the whole
// text.
bool read_user(od::value value, UserReadings& user) {
  if (!value.raw_json_token().starts_with('{')) {
    Json other;
    if (!pyjson::detail::fast_read(value, other, 1)) return false;
    user.other = std::move(other);
    return true;
  }
  od::object object;
  if (value.get_object().get(object)) return false;
  for (auto field : object) {
    std::string_view key;
    od::value reading;
    if (user.readings.size() == kTypedReadingsUpTo || field.unescaped_key().get(key) ||
        field.value().get(reading))
      return false;
    // A repeated key keeps its first place and takes the last value.
    StoredReading* stored = user.find(key);
    if (stored) {
      stored->reading = {};
      stored->other.reset();
    } else {
      stored = &user.readings.emplace_back(StoredReading{std::string(key), {}, std::nullopt});
    }
    if (!read_reading(reading, *stored)) return false;
  }
  return true;
}

}  // namespace

std::optional<TrafficStateMap> TrafficStateMap::loads(std::string_view text) {
  TrafficStateMap out;
  // A user takes about a hundred bytes of the text: its index is made about as large as it will
  // grow, rather than grown step by step.
  out.index_.reserve(text.size() / 96);
  bool read = pyjson::detail::fast_read_object_document(text, [&](od::object top) {
    for (auto field : top) {
      std::string_view name;
      od::value value;
      if (field.unescaped_key().get(name) || field.value().get(value)) return false;
      // Kept before the value is read: the view is of the parser's own buffer.
      std::string kept(name);
      UserReadings user;
      if (!read_user(value, user)) return false;
      out.append(std::move(kept), std::move(user));
    }
    return true;
  });
  if (!read) return std::nullopt;
  return out;
}

}  // namespace tarvo::core
