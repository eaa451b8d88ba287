#include "users/traffic/tick.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/timeutil.hpp"
#include "core/traffic_state.hpp"
#include "nodes/failure_cache.hpp"
#include "users/traffic/agent_sessions.hpp"
#include "users/traffic/auto_disable.hpp"
#include "users/traffic/connection_limit.hpp"
#include "users/traffic/counted_ends.hpp"
#include "users/traffic/delta_apply.hpp"
#include "users/traffic/ended_sessions.hpp"
#include "users/traffic/last_reading.hpp"
#include "users/traffic/main_collection.hpp"
#include "users/traffic/session_arena.hpp"
#include "users/traffic/session_merge.hpp"
#include "users/traffic/sub_admin_accounting.hpp"
#include "users/traffic/tick_commit.hpp"
#include "users/traffic/user_activity.hpp"
#include "users/traffic/user_prepare.hpp"

namespace tarvo::traffic {
namespace {

static_assert(STRIKE_SPACING == TICK_INTERVAL - TICK_JITTER);

// Users of the per-user loop whose ghost marks are set at once.
constexpr size_t kUserBatch = 256;
using UserSessionsView = std::span<const SessionPtr>;

// The process's CPU time so far (every thread, user and system), in seconds.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Adds the wall and CPU time since the last mark to one phase of the timings, when they are
// kept.
class Stopwatch {
 public:
  explicit Stopwatch(TickTimings* timings) : timings_(timings) {
    if (timings_) last_cpu_ = process_cpu_seconds();
  }
  void mark(double TickPhaseTimes::*phase) {
    if (!timings_) return;
    auto now = std::chrono::steady_clock::now();
    double cpu = process_cpu_seconds();
    timings_->wall.*phase += std::chrono::duration<double>(now - last_).count();
    timings_->cpu.*phase += cpu - last_cpu_;
    last_ = now;
    last_cpu_ = cpu;
  }
  TickTimings* timings() const { return timings_; }

 private:
  TickTimings* timings_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  double last_cpu_ = 0;
};

// One of the tick's large arrays, kept from one tick to the next (ticks run one at a time):
// arrays of ten thousand entries and more are mapped anew and touched page by page when made
// each tick. Let go after a tick that used less than half of it (an idle one uses none).
template <class T>
class KeptArray {
 public:
  // Lends the kept array (empty, with its room) to `used` for the tick.
  explicit KeptArray(std::vector<T>& used) : used_(used) {
    std::lock_guard lock(mutex_);
    used_.swap(kept_);
  }
  // Takes it back, emptied, at the tick's end.
  ~KeptArray() {
    const size_t size = used_.size();
    used_.clear();
    if (size * 2 < used_.capacity()) std::vector<T>().swap(used_);
    std::lock_guard lock(mutex_);
    if (kept_.capacity() < used_.capacity()) kept_.swap(used_);
  }
  KeptArray(const KeptArray&) = delete;
  KeptArray& operator=(const KeptArray&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline std::vector<T> kept_;
  std::vector<T>& used_;
};

// The arrays of the tick's context that are kept, lent for the context's life.
struct KeptContextArrays {
  explicit KeptContextArrays(TickContext& ctx)
      : users(ctx.user_objs), names(ctx.users_to_process), places(ctx.state_places) {}
  KeptArray<TickUser> users;
  KeptArray<std::string> names;
  KeptArray<size_t> places;
};

bool restore_pending() {
  std::error_code ec;
  return std::filesystem::exists(paths::real(RESTORE_MARKER), ec);
}

bool traffic_state_empty() {
  bool empty = true;
  core::with_traffic_state_map([&](core::TrafficStateMap& map) { empty = map.empty(); });
  return empty;
}

bool node_totals_empty() {
  bool empty = true;
  core::with_node_traffic_state([&](Json& map) { empty = !map.is_object() || map.empty(); });
  return empty;
}

// The nodes the tick read, by their servers' ids.
std::vector<std::string> servers_read(const TickContext& ctx) {
  std::vector<std::string> out;
  for (const auto& [id, node] : ctx.all_nodes_map)
    if (node.reached) out.push_back("node_" + std::to_string(id));
  return out;
}

// The database phases, from the per-user preparation to the state saves. The tasks they queue
// are handed back to run once the unit of work is given back; nothing when the tick ended early.
std::vector<AsyncTask> account(db::Database& db, TickContext& ctx, const MergedSessions& merged,
                               Stopwatch& watch, CountedUsers* counted) {
  CountedUsers added;
  SessionActivityCache& activity = session_activity_cache();
  db::UnitOfWork uow(db);
  try {
    // Sessions that name no user: a reading all the same.
    if (!prepare_tick_users(ctx, uow, merged.user_sessions_map)) {
      note_reading(ctx.now_ts, servers_read(ctx));
      return {};
    }
    watch.mark(&TickPhaseTimes::preparation);
    // The users go in batches: the ghost marks of a batch's active records are set at once,
    // with one hold of the activity cache's lock. The users' records are the merged sessions',
    // which outlive the loop.
    std::vector<const UserMergedSessions*> batch;
    std::vector<SessionRecord*> batch_active;
    for (size_t from = 0; from < ctx.user_objs.size(); from += kUserBatch) {
      const size_t to = std::min(ctx.user_objs.size(), from + kUserBatch);
      batch.clear();
      batch_active.clear();
      for (size_t at = from; at < to; ++at) {
        auto it = merged.user_sessions_map.find(ctx.user_objs[at].username);
        const UserMergedSessions* found =
            it == merged.user_sessions_map.end() ? nullptr : &it->second;
        batch.push_back(found);
        if (found)
          for (const SessionPtr& sess : found->sessions)
            if (sess->is_active()) batch_active.push_back(sess.get());
      }
      mark_ghosts(batch_active, activity);
      for (size_t at = from; at < to; ++at) {
        const UserMergedSessions* found = batch[at - from];
        UserTick ut = begin_marked_user(ctx, ctx.user_objs[at],
                                        found ? std::span(found->sessions) : UserSessionsView{});
        apply_user_deltas(ctx, ut, found && !found->usage.empty() ? &found->usage : nullptr);
        if (counted && (ut.user_total_rx_delta > 0 || ut.user_total_tx_delta > 0))
          added[ut.username] = {ut.user_total_rx_delta, ut.user_total_tx_delta};
        if (auto_disable_user(ctx, ut)) continue;
        enforce_connection_limit(ctx, ut);
      }
    }
    watch.mark(&TickPhaseTimes::user_loop);
    account_sub_admins(ctx, uow);
    finish_tick_database_work(ctx, uow);
    note_reading(ctx.now_ts, servers_read(ctx));
    if (counted) *counted = std::move(added);
    uow.release();
    watch.mark(&TickPhaseTimes::finish);
  } catch (...) {
    // What was not committed goes with the unit of work; the baselines of those users go back.
    put_back_uncommitted(ctx);
    throw;
  }
  return std::move(ctx.async_tasks);
}

void run_tick(db::Database& db, httpclient::Client& node_session,
              const TrafficTickOptions& options) {
  if (restore_pending()) return;
  if (traffic_state_empty()) core::load_traffic_state();
  if (node_totals_empty()) core::load_node_traffic_state();

  const double now_ts = timeutil::now();
  nodes::prune_node_failure_cache(now_ts);

  Stopwatch watch(options.timings);
  MainCollection main = collect_main_server(db);
  watch.mark(&TickPhaseTimes::main_collection);
  TickContext ctx;
  KeptContextArrays kept_arrays(ctx);
  ctx.now_ts = now_ts;
  ctx.previous_reading = last_reading_time();
  ctx.counted_memory = counted_ends();
  ctx.server_readings = server_reading_times();
  if (!collect_node_sessions(db, node_session, main.local_ips, main.all_active_sessions,
                             ctx.all_nodes_map, options.node_fetch, options.captured)) {
    // Nobody is online: still a reading, after which a new session counts from zero.
    note_reading(now_ts, servers_read(ctx));
    return;
  }
  watch.mark(&TickPhaseTimes::node_fetch);
  MergedSessions merged = merge_sessions(main.all_active_sessions, session_activity_cache());
  watch.mark(&TickPhaseTimes::merge);

  std::vector<AsyncTask> tasks = account(db, ctx, merged, watch, options.counted);
  // Committed: the ends counted are kept in mind, so that a listing that still shows one of
  // those sessions adds nothing, before their records are let go of where they were kept.
  if (!ctx.counted_ends.empty()) note_counted_ends(std::move(ctx.counted_ends));
  let_go_of_counted_ends(main.all_active_sessions, ctx.all_nodes_map, node_session);
  if (TickTimings* timings = watch.timings()) {
    timings->users = ctx.user_objs.size();
    timings->sessions = main.all_active_sessions.size();
    timings->queued_tasks = tasks.size();
  }
  run_tick_tasks(db, node_session, std::move(tasks), options.tasks);
  watch.mark(&TickPhaseTimes::tasks);
}

void log_critical(const std::exception* error) noexcept {
  try {
    const std::string head = "CRITICAL ERROR in update_traffic_and_status: ";
    if (error) {
      log::write_exception(log::Level::error, head + error->what(), *error);
    } else {
      log::write(log::Level::error, head + "unknown error");
    }
  } catch (...) {
  }
}

void run_locked(db::Database& db, httpclient::Client& node_session,
                const TrafficTickOptions& options) {
  try {
    run_tick(db, node_session, options);
  } catch (const std::exception& e) {
    log_critical(&e);
  } catch (...) {
    log_critical(nullptr);
  }
  // Every arena and reader of the tick went with it: the next tick keeps as many blocks,
  // parsers and reply buffers as this one used.
  ArenaBlocks::shared().tick_ended();
  agent_readers_tick_ended();
}

}  // namespace

void update_traffic_and_status(db::Database& db, httpclient::Client& node_session,
                               const TrafficTickOptions& options) {
  // Opening the file may fail and reaches the caller; a held or refused lock ends the tick.
  std::optional<files::Lock> lock = files::Lock::try_acquire_private(TICK_LOCK_FILE);
  if (!lock) return;
  run_locked(db, node_session, options);
}

void run_tick_holding_lock(db::Database& db, httpclient::Client& node_session,
                           const TrafficTickOptions& options) {
  run_locked(db, node_session, options);
}

}  // namespace tarvo::traffic
