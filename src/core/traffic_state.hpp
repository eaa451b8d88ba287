#pragma once
// The two in-memory maps of the traffic accounting, kept across restarts as JSON files in the
// persistent data folder: the session state (user name -> session key -> {rx, tx, last_seen,
// server_id}) and the node totals ("node_<id>" -> {total_rx, total_tx}). Beside them, the start
// of the last reading of the sessions that went through, so that a panel started again knows
// which sessions began after it.
//
// This module owns both maps and their locks. Each map is reached only through its accessor,
// which runs a function while holding the map's lock; loads and saves take the same lock. The
// locks are not re-entrant: a function given to an accessor must not call a load or save of
// that map (change the map, return, then save).
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/pyjson.hpp"
#include "core/traffic_state_map.hpp"

namespace tarvo::core {

using Json = pyjson::Json;

inline constexpr const char* PERSISTENT_DATA_PATH = "/root/instance";
inline constexpr const char* TRAFFIC_STATE_FILE = "/root/instance/traffic_state.json";
inline constexpr const char* NODE_TRAFFIC_STATE_FILE = "/root/instance/node_traffic.json";
// {"last_reading": <epoch seconds>, "servers": {"node_<id>": <epoch seconds>, ...}}
inline constexpr const char* TRAFFIC_READING_FILE = "/root/instance/traffic_reading.json";

// Replace the map by the file's object. A missing file gives an empty map and "- ... not found,
// starting fresh." (told once: again only after the file was read or written meanwhile); a file
// that cannot be read, is not JSON or does not hold an object gives an empty map and "⚠️ Could
// not load ..., starting fresh." (the file is left as it is; told once for one version of the
// file, as the tick loads the empty map again). Never throw.
void load_traffic_state();
void load_node_traffic_state();

// Write the map to its file on one line as Python's json.dumps writes it, replacing the file
// atomically (the folder is created when missing). A failure is logged ("Could not save ...
// to file: <error>") and the map is kept for the next save. Never throw.
void save_traffic_state();
void save_node_traffic_state();

// The start of the last reading, and of the last reading that reached each node ("node_<id>").
struct LastReadings {
  std::optional<double> last;
  std::map<std::string, double> servers;
};
// The stored start of the last reading; nothing when none is stored (a session then only sets its
// baseline, as after a first start). A file that cannot be read or holds no reading gives when
// the last tick that saw a session ran, as the session state tells it (the latest time one of
// its entries was seen, else, with none, when the state file was last written), and that is
// logged; nothing, logged too, when the state tells no time. The servers' times are read where
// the file holds them (a file of an earlier version has none). Never throws.
LastReadings load_last_reading();
// Stores them, replacing the file atomically; a failure is logged ("Could not save the last
// traffic reading to file: <error>"). Never throws.
void save_last_reading(double started_at, const std::map<std::string, double>& servers = {});
// Tests: no stored reading, as before the first one.
void remove_last_reading();

// Run `use` with the map (a JSON object) while holding its lock. The session state is held in
// types of its own: its JSON form is made for `use` and read back after it (a value that is no
// object leaves the map empty), which costs a pass over every entry each way; the tick and
// other frequent users take the typed map.
void with_traffic_state(const std::function<void(Json& state)>& use);
void with_traffic_state_map(const std::function<void(TrafficStateMap& state)>& use);
void with_node_traffic_state(const std::function<void(Json& totals)>& use);

}  // namespace tarvo::core
