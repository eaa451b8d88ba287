#pragma once
// The merging of one tick's session records into what the rest of the tick works on: each
// user's live sessions, one usage bucket per user and session state key holding the highest
// counters any record of that session showed in this tick (readings of one session are never
// summed), and the keys of every live session.
//
// The sing-box reader marks two kinds of records: `usage_only` ones carry a user's counters but
// are no live connection (they feed the buckets only), `usage_exempt` ones are live connections
// whose bytes another record carries (they count as live only).
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "users/traffic/insertion_map.hpp"
#include "users/traffic/session_activity_cache.hpp"
#include "users/traffic/session_arena.hpp"
#include "users/traffic/session_keys.hpp"
#include "users/traffic/session_record.hpp"

namespace tarvo::traffic {

// The merged counters of one session in one tick.
struct UsageBucket {
  int64_t rx = 0;              // highest download_bytes of the merged records (the user received)
  int64_t tx = 0;              // highest upload_bytes (the user sent)
  std::string server_id;       // normalised server id of the first record
  std::string proto;           // family of the first record
  SharedAliases aliases;       // union of the records' alias keys
  SessionPtr sample;           // the preferred record (pick_preferred_session)
  std::pmr::string group_key;  // of the first record, in the merged maps' room
  // The final reading of a session that ended, kept under its end key (session_end_key) with
  // the session's own state key apart.
  bool ended = false;
  std::string own_key;
};

// State key -> bucket of one user, in the order the sessions were first merged.
using UserUsage =
    InsertionMap<UsageBucket, std::pmr::polymorphic_allocator<std::pair<std::string, UsageBucket>>>;
// User name -> the user's buckets.
using MergedUsageMap = std::pmr::unordered_map<std::string, UserUsage>;
// The user's live session records, in collection order.
using UserSessions = std::pmr::vector<SessionPtr>;

// One user's merged sessions: found by name once for both.
struct UserMergedSessions {
  using allocator_type = std::pmr::polymorphic_allocator<>;
  explicit UserMergedSessions(const allocator_type& room) : sessions(room), usage(room) {}
  UserMergedSessions(UserMergedSessions&& other, const allocator_type& room)
      : sessions(std::move(other.sessions), room), usage(std::move(other.usage), room) {}

  UserSessions sessions;
  // Empty when none of the user's records carries counters (all are usage-exempt).
  UserUsage usage;
};
// User name -> the user's merged sessions.
using UserSessionsMap = std::pmr::unordered_map<std::string, UserMergedSessions>;

// The maps of one tick take their room from an arena of their own, given back at once when they
// go. Moved only by construction, so that the maps never outlive their arena.
struct MergedSessions {
  MergedSessions();
  MergedSessions(MergedSessions&&) = default;
  MergedSessions& operator=(MergedSessions&&) = delete;

  std::unique_ptr<SessionArena> arena;
  // Has an entry for every user with a record that is not dropped.
  UserSessionsMap user_sessions_map;
};

// Adds a record to `target` under its user and state key: a new bucket for a new key, else the
// bucket's counters become the larger of both readings, the record's aliases join the bucket's
// and the sample is chosen again. A record without a user name changes nothing.
void merge_session_usage(MergedUsageMap& target, const SessionPtr& sess);

// The sample a bucket keeps: the first record, except that a main-server record ("local")
// replaces a node record ("node"). Either may be null.
const SessionPtr& pick_preferred_session(const SessionPtr& existing_sample,
                                         const SessionPtr& new_sample);

// The merging step over `all_active_sessions` (in their order). A record of an ended session
// gets a bucket of its own under its end key; a live record of the same session (the same state
// key and start; for a WireGuard peer, the same key in a listing not taken after the end) read in
// the same tick is left out, as the final figures are the later ones, and so is a live record
// that shows an end counted in an earlier tick (counted_ends.hpp). Writes
// unique_id, aliases and group_key into every record with a user name, and drops from `activity`
// every entry whose key is neither the state key nor an alias of a live record (usage-only records
// are not live).
MergedSessions merge_sessions(const std::vector<SessionPtr>& all_active_sessions,
                              SessionActivityCache& activity);

}  // namespace tarvo::traffic
