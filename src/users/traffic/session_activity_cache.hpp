#pragma once
// When each live session's byte total last changed, by the session's state key (its
// unique_id): the traffic tick's idle ("ghost") test writes and reads it, the merging step drops
// the sessions no longer live, and the connection views read it. Kept in memory only, so it is
// empty after a restart. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tarvo::traffic {

struct SessionActivity {
  int64_t total = 0;       // bytes received plus sent when the total last changed
  double last_change = 0;  // epoch seconds of that change, or of the first sighting
};

class SessionActivityCache {
 public:
  std::optional<SessionActivity> get(const std::string& unique_id) const;
  void put(const std::string& unique_id, SessionActivity activity);
  // Drops every entry whose key is not in `live_keys`.
  void prune(const std::unordered_set<std::string>& live_keys);
  size_t size() const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, SessionActivity> entries_;
};

// The process's cache.
SessionActivityCache& session_activity_cache();

}  // namespace tarvo::traffic
