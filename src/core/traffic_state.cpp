#include "core/traffic_state.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/timeutil.hpp"

namespace tarvo::core {
namespace {

// What a load and a save of one state file report.
struct Texts {
  const char* not_found;
  const char* loaded;
  const char* load_failed;
  const char* save_failed;
};

// What a load last told of a file that gave no map: nothing, its absence, or that it could not
// be read (with the version of the file it read).
struct Told {
  enum Kind { nothing, missing, unreadable } kind = nothing;
  std::optional<files::Stamp> version;
};

// One state file: its path, its map, what was told of it since it was last read or written, and
// the lock that guards them.
template <class Map>
struct StateFile {
  const char* path;
  Map& map;
  Told& told;
  std::mutex& lock;
  Texts texts;
};

// The map of a file's text read without a JSON document between, where it can be.
std::optional<TrafficStateMap> fast_map_of(std::string_view text, TrafficStateMap*) {
  return TrafficStateMap::loads(text);
}
std::optional<Json> fast_map_of(std::string_view, Json*) {
  return std::nullopt;
}
// The map of a file's object, and the file's text of a map.
TrafficStateMap map_of(Json&& parsed, TrafficStateMap*) {
  return TrafficStateMap::from_json(parsed);
}
Json map_of(Json&& parsed, Json*) {
  return std::move(parsed);
}
// The session state's text is written as it is made, piece by piece through a buffer kept from
// one save to the next (under the state's lock): at a big tick the whole text would be tens of
// megabytes asked for again at every save.
constexpr size_t kSavePiece = 256 * 1024;
void write_file(const char* path, const TrafficStateMap& map) {
  static std::string buffer;
  files::ReplaceWriter file(path);
  map.dump_pieces(buffer, kSavePiece, [&](std::string_view piece) { file.write(piece); });
  file.commit();
}
void write_file(const char* path, const Json& map) {
  files::replace(path, pyjson::dumps(map));
}
void empty(TrafficStateMap& map) {
  map.clear();
}
void empty(Json& map) {
  map = Json::object();
}

// Session state: user name -> session key -> entry.
std::mutex TRAFFIC_STATE_LOCK;
TrafficStateMap TRAFFIC_STATE;
Told TRAFFIC_STATE_TOLD;
// Node totals: node key -> {total_rx, total_tx}.
std::mutex NODE_TRAFFIC_STATE_LOCK;
Json NODE_TRAFFIC_STATE = Json::object();
Told NODE_TRAFFIC_STATE_TOLD;

StateFile<TrafficStateMap> traffic_state_file() {
  return {TRAFFIC_STATE_FILE,
          TRAFFIC_STATE,
          TRAFFIC_STATE_TOLD,
          TRAFFIC_STATE_LOCK,
          {"- Traffic state file not found, starting fresh.",
           "✅ Traffic state loaded successfully from file.",
           "⚠️ Could not load traffic state, starting fresh.",
           "Could not save traffic state to file: "}};
}

StateFile<Json> node_traffic_state_file() {
  return {NODE_TRAFFIC_STATE_FILE,
          NODE_TRAFFIC_STATE,
          NODE_TRAFFIC_STATE_TOLD,
          NODE_TRAFFIC_STATE_LOCK,
          {"- Node traffic state file not found, starting fresh.",
           "✅ Node traffic state loaded successfully.",
           "⚠️ Could not load node traffic state, starting fresh.",
           "Could not save node traffic state to file: "}};
}

template <class Map>
void load(const StateFile<Map>& state) {
  std::lock_guard guard(state.lock);
  try {
    std::optional<std::string> text = files::read_own(state.path, files::OWN_STORE_LIMIT);
    if (!text) {
      empty(state.map);
      // The tick loads an empty map again on every run: the absence is told once, not each time.
      if (state.told.kind != Told::missing) log::console(state.texts.not_found);
      state.told = {Told::missing, std::nullopt};
      return;
    }
    if (auto map = fast_map_of(*text, &state.map)) {
      state.map = std::move(*map);
    } else {
      Json parsed = pyjson::loads(*text);
      if (!parsed.is_object()) throw std::runtime_error("the file does not hold a JSON object");
      state.map = map_of(std::move(parsed), &state.map);
    }
    state.told = {};
    log::console(state.texts.loaded);
  } catch (const std::exception&) {
    empty(state.map);
    // The same for a file that cannot be read: the start-up's load tells it, and the ticks that
    // load the empty map again say it again only once the file has changed.
    std::optional<files::Stamp> version = files::stamp_of(paths::real(state.path));
    if (state.told.kind != Told::unreadable || state.told.version != version) {
      log::console(state.texts.load_failed);
    }
    state.told = {Told::unreadable, version};
  }
}

template <class Map>
void save(const StateFile<Map>& state) {
  std::lock_guard guard(state.lock);
  try {
    files::ensure_own_dir(paths::parent(state.path), 0700);
    write_file(state.path, state.map);
    state.told = {};
  } catch (const std::exception& e) {
    log::error("{}{}", state.texts.save_failed, e.what());
  }
}

template <class Map>
void with(const StateFile<Map>& state, const std::function<void(Map&)>& use) {
  std::lock_guard guard(state.lock);
  use(state.map);
}

// When the last tick that saw a session ran, as the session state tells it: the latest time an
// entry was seen (each tick writes it), else, with no entry, when the state file was last
// written; never later than now. Nothing when neither is known.
std::optional<double> state_time() {
  std::optional<double> latest;
  auto note = [&](double at) {
    if (std::isfinite(at) && at > 0 && (!latest || at > *latest)) latest = at;
  };
  with_traffic_state_map([&](TrafficStateMap& state) {
    state.for_each([&](const std::string&, const UserReadings& user) {
      for (const StoredReading& stored : user.readings) {
        if (!stored.other) {
          note(stored.reading.last_seen);
          continue;
        }
        const Json& entry = *stored.other;
        if (!entry.is_object()) continue;
        auto seen = entry.find("last_seen");
        if (seen == entry.end() || !seen->is_number()) continue;
        note(seen->get<double>());
      }
    });
  });
  if (!latest) {
    if (std::optional<files::Stamp> stamp = files::stamp_of(paths::real(TRAFFIC_STATE_FILE)))
      latest = static_cast<double>(stamp->modified_s) + stamp->modified_ns / 1e9;
  }
  if (latest) latest = std::min(*latest, timeutil::now());
  return latest;
}

}  // namespace

void load_traffic_state() {
  load(traffic_state_file());
}
void load_node_traffic_state() {
  load(node_traffic_state_file());
}
void save_traffic_state() {
  save(traffic_state_file());
}
void save_node_traffic_state() {
  save(node_traffic_state_file());
}

LastReadings load_last_reading() {
  std::string damage;
  try {
    std::optional<std::string> text =
        files::read_own(TRAFFIC_READING_FILE, files::OWN_MARKER_LIMIT);
    if (!text) return {};
    Json stored = pyjson::loads(*text);
    if (stored.is_object()) {
      auto at = stored.find("last_reading");
      if (at != stored.end() && at->is_number()) {
        LastReadings out{at->get<double>(), {}};
        if (auto servers = stored.find("servers"); servers != stored.end() && servers->is_object())
          for (const auto& [server, time] : servers->items())
            if (time.is_number()) out.servers[server] = time.get<double>();
        return out;
      }
    }
    damage = "it holds no reading";
  } catch (const std::exception& e) {
    damage = e.what();
  }
  if (std::optional<double> at = state_time()) {
    log::warning(
        "The last traffic reading's file is damaged ({}): going by the last tick that the traffic "
        "state records instead, at {}",
        damage, timeutil::strftime(timeutil::from_epoch(*at), timeutil::FMT_DATETIME));
    return {at, {}};
  }
  log::warning("Could not read the last traffic reading, starting without one: {}", damage);
  return {};
}

void save_last_reading(double started_at, const std::map<std::string, double>& servers) {
  try {
    Json stored{{"last_reading", started_at}};
    if (!servers.empty()) {
      Json& times = stored["servers"] = Json::object();
      for (const auto& [server, time] : servers) times[server] = time;
    }
    files::ensure_own_dir(paths::parent(TRAFFIC_READING_FILE), 0700);
    files::replace(TRAFFIC_READING_FILE, pyjson::dumps(stored));
  } catch (const std::exception& e) {
    log::error("Could not save the last traffic reading to file: {}", e.what());
  }
}

void remove_last_reading() {
  std::error_code ec;
  std::filesystem::remove(paths::real(TRAFFIC_READING_FILE), ec);
}

void with_traffic_state(const std::function<void(Json& state)>& use) {
  with<TrafficStateMap>(traffic_state_file(), [&](TrafficStateMap& map) {
    Json state = map.to_json();
    use(state);
    map = TrafficStateMap::from_json(state);
  });
}
void with_traffic_state_map(const std::function<void(TrafficStateMap& state)>& use) {
  with(traffic_state_file(), use);
}
void with_node_traffic_state(const std::function<void(Json& totals)>& use) {
  with<Json>(node_traffic_state_file(), use);
}

}  // namespace tarvo::core
