#pragma once
// The traffic tick, run every 12 s by the job queue and by the direct loop: the live sessions
// of the main server and of every online node become usage on the users, the node totals and
// the sub-admins; limits are enforced and the online status kept; the work it decides on the
// servers runs after its commit.
//
// An exclusive flock on the lock file keeps two ticks apart, in this process (each tick opens
// the file afresh, and such locks belong to the open file) and across processes; a tick that
// finds it held ends at once. While the restore marker exists every tick ends before doing
// anything.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/httpclient.hpp"
#include "core/restore_marker.hpp"
#include "db/database.hpp"
#include "users/traffic/node_fetch.hpp"
#include "users/traffic/tick_tasks.hpp"

namespace tarvo::traffic {

inline constexpr const char* TICK_LOCK_FILE = "/tmp/tarvo_panel_update.lock";
using core::RESTORE_MARKER;
inline constexpr double TICK_INTERVAL = 12;
inline constexpr double TICK_JITTER = 1;

// Seconds spent in each phase of one tick.
struct TickPhaseTimes {
  double main_collection = 0;
  double node_fetch = 0;
  double merge = 0;
  double preparation = 0;  // users to process, rows, deleted users' state
  double user_loop = 0;    // matching, deltas, disables, connection limits
  double finish = 0;       // sub-admin accounting, commit, state saves
  double tasks = 0;
};

// Where one tick's time went (benchmarks): wall time, and the process's CPU time (every
// thread, user and system) over the same stretches.
struct TickTimings {
  TickPhaseTimes wall;
  TickPhaseTimes cpu;
  size_t users = 0;
  size_t sessions = 0;
  size_t queued_tasks = 0;
};

// What one tick added to a user's counters.
struct CountedTraffic {
  int64_t download = 0;
  int64_t upload = 0;
};
// By user name; only the users whose counters grew.
using CountedUsers = std::map<std::string, CountedTraffic>;

struct TrafficTickOptions {
  NodeFetchLimits node_fetch{};
  TickTaskLimits tasks{};
  TickTimings* timings = nullptr;   // filled when given
  CountedUsers* counted = nullptr;  // filled with what was committed, when given
  // Nodes whose sessions are read from these bodies instead of their agents, when given.
  const CapturedReplies* captured = nullptr;
};

// One tick. Throws only when the lock file cannot be opened; every later failure is logged as
// "CRITICAL ERROR in update_traffic_and_status: <error>" and the tick returns, with what it had
// not committed put back.
void update_traffic_and_status(db::Database& db, httpclient::Client& node_session,
                               const TrafficTickOptions& options = {});

// The same for a caller that holds the tick's lock already (stop_reading.hpp), that waited for
// it rather than end at once. Never throws.
void run_tick_holding_lock(db::Database& db, httpclient::Client& node_session,
                           const TrafficTickOptions& options);

}  // namespace tarvo::traffic
