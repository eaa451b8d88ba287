#include "core/traffic_state.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"

namespace tarvo::core {
namespace {

// What a load and a save of one state file report.
struct Texts {
  const char* not_found;
  const char* loaded;
  const char* load_failed;
  const char* save_failed;
};

// One state file: its path, its map, whether its absence was told since the file was last seen,
// and the lock that guards them.
struct StateFile {
  const char* path;
  Json& map;
  bool& missing_told;
  std::mutex& lock;
  Texts texts;
};

// Session state: user name -> session key -> entry.
std::mutex TRAFFIC_STATE_LOCK;
Json TRAFFIC_STATE = Json::object();
bool TRAFFIC_STATE_MISSING_TOLD = false;
// Node totals: node key -> {total_rx, total_tx}.
std::mutex NODE_TRAFFIC_STATE_LOCK;
Json NODE_TRAFFIC_STATE = Json::object();
bool NODE_TRAFFIC_STATE_MISSING_TOLD = false;

StateFile traffic_state_file() {
  return {TRAFFIC_STATE_FILE,
          TRAFFIC_STATE,
          TRAFFIC_STATE_MISSING_TOLD,
          TRAFFIC_STATE_LOCK,
          {"- Traffic state file not found, starting fresh.",
           "✅ Traffic state loaded successfully from file.",
           "⚠️ Could not load traffic state, starting fresh.",
           "Could not save traffic state to file: "}};
}

StateFile node_traffic_state_file() {
  return {NODE_TRAFFIC_STATE_FILE,
          NODE_TRAFFIC_STATE,
          NODE_TRAFFIC_STATE_MISSING_TOLD,
          NODE_TRAFFIC_STATE_LOCK,
          {"- Node traffic state file not found, starting fresh.",
           "✅ Node traffic state loaded successfully.",
           "⚠️ Could not load node traffic state, starting fresh.",
           "Could not save node traffic state to file: "}};
}

void load(const StateFile& state) {
  std::lock_guard guard(state.lock);
  try {
    std::optional<std::string> text = files::read(state.path);
    if (!text) {
      state.map = Json::object();
      // The tick loads an empty map again on every run: the absence is told once, not each time.
      if (!std::exchange(state.missing_told, true)) log::console(state.texts.not_found);
      return;
    }
    state.missing_told = false;
    Json parsed = pyjson::loads(*text);
    if (!parsed.is_object()) throw std::runtime_error("the file does not hold a JSON object");
    state.map = std::move(parsed);
    log::console(state.texts.loaded);
  } catch (const std::exception&) {
    state.map = Json::object();
    log::console(state.texts.load_failed);
  }
}

void save(const StateFile& state) {
  std::lock_guard guard(state.lock);
  try {
    files::ensure_dir(paths::parent(state.path), 0700);
    files::replace(state.path, pyjson::dumps(state.map));
    state.missing_told = false;
  } catch (const std::exception& e) {
    log::error("{}{}", state.texts.save_failed, e.what());
  }
}

void with(const StateFile& state, const std::function<void(Json&)>& use) {
  std::lock_guard guard(state.lock);
  use(state.map);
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

void with_traffic_state(const std::function<void(Json& state)>& use) {
  with(traffic_state_file(), use);
}
void with_node_traffic_state(const std::function<void(Json& totals)>& use) {
  with(node_traffic_state_file(), use);
}

}  // namespace tarvo::core
