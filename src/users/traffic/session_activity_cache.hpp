#pragma once
// When each live session's byte total last changed, by the session's state key (its
// unique_id): the traffic tick's idle ("ghost") test writes and reads it, the merging step drops
// the sessions no longer live, and the connection views read it. Kept in memory only, so it is
// empty after a restart. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvo::traffic {

struct SessionActivity {
  int64_t total = 0;       // bytes received plus sent when the total last changed
  double last_change = 0;  // epoch seconds of that change, or of the first sighting
};

class SessionActivityCache {
 public:
  std::optional<SessionActivity> get(std::string_view unique_id) const;
  void put(const std::string& unique_id, SessionActivity activity);
  // The entry of `unique_id` as it was (nothing when it had none), and {total, now} stored in
  // its place when it had none or another total: get() and put() under one lookup.
  std::optional<SessionActivity> note_total(const std::string& unique_id, int64_t total,
                                            double now);
  // note_total for each of `notes` in turn, under one hold of the lock: `last` is set to what
  // note_total gives for `key` and `total`.
  struct TotalNote {
    std::string_view key;
    int64_t total = 0;
    std::optional<SessionActivity> last;
  };
  void note_totals(std::span<TotalNote> notes, double now);
  // Keeps only the entries whose keys `each_live_key` names: it is called once, with a
  // function to call for every live key (repeats allowed), which returns true once every entry
  // is named (the remaining keys then change nothing). The lock is held meanwhile.
  using KeyVisitor = std::function<bool(std::string_view key)>;
  void retain(const std::function<void(const KeyVisitor& visit)>& each_live_key);
  size_t size() const;
  void clear();

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct Entry {
    SessionActivity activity;
    bool live = false;  // named by the running retain()
  };
  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

// The process's cache.
SessionActivityCache& session_activity_cache();

}  // namespace tarvo::traffic
