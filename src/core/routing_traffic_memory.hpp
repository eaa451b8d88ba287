#pragma once
// The router traffic monitor's figures in memory: cumulative bytes and current speeds per traffic
// source, the counters last seen per live sing-box connection, the minute samples of the last six
// hours, and the flag that makes the monitor read its source list again. Everything here is
// guarded by one re-entrant lock, held only for work on these maps (never across database work,
// a file read or a request); the dirty flag is an atomic of its own.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tarvo::core {

// Bytes since the source was first counted or last forgotten.
struct RoutingTrafficTotals {
  int64_t dl = 0;
  int64_t ul = 0;
};

// Bytes per second over the last monitor tick.
struct RoutingTrafficSpeed {
  double speed_dl = 0.0;
  double speed_ul = 0.0;
};

// The state of one source (or of the sum "total") at one moment.
struct RoutingTrafficPoint {
  double time = 0;  // Unix seconds; whole seconds for a sample read back from the table
  int64_t total_dl = 0;
  int64_t total_ul = 0;
  double speed_dl = 0.0;
  double speed_ul = 0.0;
};

// Text keys looked up by view as well (no copy for a lookup).
struct RoutingTrafficKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

struct RoutingTrafficMemory {
  std::unordered_map<std::string, RoutingTrafficTotals> totals;
  std::unordered_map<std::string, RoutingTrafficSpeed> live;
  // Connection id -> (upload, download) at the last poll that listed it.
  std::unordered_map<std::string, std::pair<int64_t, int64_t>, RoutingTrafficKeyHash,
                     std::equal_to<>>
      conn_track;
  // Source key or "total" -> minute samples, oldest first.
  std::unordered_map<std::string, std::deque<RoutingTrafficPoint>> short_history;
  // Whether a load of the stored totals has succeeded: until then the totals are not written
  // back, so counts made from zero never replace the stored ones.
  bool totals_loaded = false;
};

// ROUTING_TRAFFIC_LOCK.
std::recursive_mutex& routing_traffic_lock();
// The maps; only while routing_traffic_lock() is held.
RoutingTrafficMemory& routing_traffic_memory();

// ROUTING_TRAFFIC_SOURCES_DIRTY: raised when a source is forgotten, lowered by the tick that
// then reads its source list again.
bool routing_traffic_sources_dirty();
void set_routing_traffic_sources_dirty(bool dirty);

// Forgets the key's totals, speeds and minute samples (nothing when it has none) and raises the
// dirty flag. The per-connection counters stay.
void routing_traffic_forget(const std::string& source_key);

// Tests: every map empty, nothing loaded and the flag down.
void reset_routing_traffic_memory();

}  // namespace tarvo::core
