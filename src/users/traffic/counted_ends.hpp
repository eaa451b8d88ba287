#pragma once
// The memory of the session ends that the traffic reading counted, so that what a listing still
// shows of a session after its end was counted adds nothing: ocserv lists a session for a reading
// or two while it lets it go, a reader whose daemon fails just then hands its held listing
// (taken before the end), and a node may give a session beside its end record. Each end is kept
// under the session's state key (which names the user, the server and the family) with when the
// session began and ended, for COUNTED_END_KEEP seconds after it was counted: longer than any
// listing holds a session once it ended. At most COUNTED_ENDS_MOST are kept, the oldest counted
// going first. The memory outlives a restart in COUNTED_ENDS_FILE beside the traffic state, saved
// when a tick that counted ends has committed.
//
// Beside the ends, the memory keeps when a user's traffic was last reset (for
// COUNTED_RESET_KEEP seconds): the reset ends the user's sessions and forgets their readings, and
// what a session begun before it moved counts nothing after it, neither from its end record nor
// as a live session first read since.
//
// The tick reads the memory once (counted_ends()) and looks each live record up by its state
// key: one hash lookup, no allocation; an empty memory is one test. Thread-safe.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "users/traffic/session_record.hpp"

namespace tarvo::traffic {

inline constexpr const char* COUNTED_ENDS_FILE = "/root/instance/counted_session_ends.json";
inline constexpr double COUNTED_END_KEEP = 600;
inline constexpr size_t COUNTED_ENDS_MOST = 50000;
inline constexpr double COUNTED_RESET_KEEP = 86400;
// Two starts of one session, as its listing and its end record give them: the same second, give
// or take the clock's tick between the daemon's two reports.
inline constexpr double SAME_START_SLACK = 2;

// One counted end.
struct CountedEnd {
  std::string key;  // the session's state key
  std::optional<double> start;
  double ended_at = 0;    // as its record says (the listing's clock: its server's)
  double counted_at = 0;  // the panel's clock
  // A WireGuard peer: the panel makes one anew under the same key, which a listing taken after
  // the end shows.
  bool peer = false;
  // The key names that one session only (ocserv's ID, OpenVPN's start on the main server).
  bool tagged = false;
  bool operator==(const CountedEnd&) const = default;
};

// Whether `live`, listed under the key of `end`, is the session that ended: listed before the
// end; else, but for a peer (made anew since), begun when it began (both starts known), or, a
// start unknown, under a key that names that session alone.
bool shows_counted_end(const CountedEnd& end, const SessionRecord& live);

// The memory as it stood when taken: looked up by state key.
class CountedEnds {
 public:
  bool empty() const { return by_key_.empty(); }
  size_t size() const { return by_key_.size(); }
  const CountedEnd* find(std::string_view key) const;
  // When the user's traffic was last reset (the panel's clock), where the memory holds it.
  std::optional<double> reset_of(std::string_view user) const;
  // Whether a session of the user that began at `start` (unknown: nothing) began before the
  // user's traffic was last reset: none of what it moved counts whole after it.
  bool began_before_reset(std::string_view user, const std::optional<double>& start) const {
    if (resets_.empty()) return false;
    const std::optional<double> reset = reset_of(user);
    return reset && (!start || *start < *reset);
  }
  // Whether `live` under `key` shows a counted end (shows_counted_end).
  bool shows_end(std::string_view key, const SessionRecord& live) const {
    const CountedEnd* end = by_key_.empty() ? nullptr : find(key);
    return end && shows_counted_end(*end, live);
  }

 private:
  friend class CountedEndsStore;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::unordered_map<std::string, CountedEnd, Hash, std::equal_to<>> by_key_;
  std::unordered_map<std::string, double, Hash, std::equal_to<>> resets_;
};

// The memory now (read from COUNTED_ENDS_FILE the first time).
std::shared_ptr<const CountedEnds> counted_ends();

// Adds the ends a committed tick counted (one already kept under its key is replaced), lets go of
// those counted more than COUNTED_END_KEEP seconds ago and of the oldest past COUNTED_ENDS_MOST,
// and saves the memory when it changed. A failed save is logged and the memory kept. Never throws.
void note_counted_ends(std::vector<CountedEnd> ends);

// Notes that the traffic of `users` was reset at `at`, before their sessions were ended, and saves
// the memory. Never throws.
void note_traffic_resets(const std::vector<std::string>& users, double at);

// Tests: the memory in this process forgotten, as at a start (the file is read again at the next
// use); made empty without a look at the file; made empty with its file removed.
void reread_counted_ends();
void forget_counted_ends();
void clear_counted_ends();

}  // namespace tarvo::traffic
