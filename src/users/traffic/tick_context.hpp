#pragma once
// The values one traffic tick carries from phase to phase (created by the per-user preparation,
// filled by the later phases and read by the commit), and the values of one user's turn of the
// per-user loop. Nothing here outlives its tick.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/httpclient.hpp"
#include "core/model/users.hpp"
#include "core/traffic_state_map.hpp"
#include "db/database.hpp"
#include "users/traffic/audit_queue.hpp"
#include "users/traffic/counted_ends.hpp"
#include "users/traffic/node_fetch.hpp"
#include "users/traffic/session_merge.hpp"
#include "users/traffic/state_match.hpp"
#include "users/traffic/tick_undo.hpp"
#include "users/traffic/tick_user.hpp"
#include "users/traffic/user_row_writes.hpp"

namespace tarvo::traffic {

// Byte sums of one sub-admin's users in this tick.
struct ResellerAggregate {
  int64_t rx = 0;
  int64_t tx = 0;
  core::SubAdmin* obj = nullptr;  // the loaded row, in sub_admin_map
};

// Sub-admin id -> its users' sums, in the order the tick's users first touched each sub-admin.
class ResellerAggregator {
 public:
  // The sub-admin's record, created with zero sums on first lookup.
  ResellerAggregate& operator[](int64_t sub_admin_id) {
    auto [at, added] = index_.try_emplace(sub_admin_id, items_.size());
    if (added) items_.emplace_back(sub_admin_id, ResellerAggregate{});
    return items_[at->second].second;
  }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<int64_t, ResellerAggregate>> items_;
  std::unordered_map<int64_t, size_t> index_;
};

// Work on the servers that the tick decides, run after the commit by the task runner, which
// hands it the panel's database and the shared node-agent client.
struct AsyncTask {
  std::string name;           // the operation, as the runner's messages name it
  Json args = Json::array();  // its positional arguments, as the log and tests show them
  std::function<void(db::Database& db, httpclient::Client& node_session)> func;
};

// The complete disable of a user (`ban_minutes`: the reason the tick stored, or a ban length in
// minutes), under the user's edit lock and only while its row still holds that reason: a user
// renewed, enabled or reset after the tick's commit stays on (see disable_if_still_due).
AsyncTask disable_user_task(const std::string& username, const Json& ban_minutes = nullptr);
// The sessions of a user stored disabled ended again, its main-server access removed again, under
// the user's edit lock and only while the row still holds a disable end ahead.
AsyncTask cut_disabled_user_task(const std::string& username);
// The kill of one live session (the record as the session kill takes it).
AsyncTask kill_session_task(const SessionRecord& victim);

struct TickContext {
  // Every node with an address (the node fetch).
  NodesMap all_nodes_map;  // as the node fetch lists them

  // Names with merged sessions or a traffic state entry, sorted, each once.
  std::vector<std::string> users_to_process;
  // Their rows; the per-user loop walks them in this order. Not resized after loading, so
  // pointers into it stay valid.
  std::vector<TickUser> user_objs;
  // The place in the traffic state of each user's entry (by position in user_objs), as the
  // preparation left them.
  std::vector<size_t> state_places;
  std::set<int64_t> sub_admin_ids;
  std::map<int64_t, core::SubAdmin> sub_admin_map;
  // The loaded users that had no traffic state entry: the loading gave them an empty one.
  std::unordered_set<std::string> new_state_entries;

  bool state_file_needs_save = false;
  bool node_state_file_needs_save = false;
  // User names (and "SUB_<id>" of sub-admins) whose row the tick changed.
  std::set<std::string> users_changed_in_db;
  bool traffic_changed = false;

  // The tick's one local wall-clock time, and its start in epoch seconds.
  timeutil::DateTime current_time;
  double now_ts = 0;
  // The start of the last committed tick's reading, of this run or stored by an earlier one
  // (last_reading_time); nothing before the first, when every unmatched session only sets its
  // baseline.
  std::optional<double> previous_reading;
  // The same of each node ("node_<id>") that a committed tick reached (server_reading_times):
  // a node the panel could not read since has an earlier one.
  std::map<std::string, double> server_readings;
  Json settings = Json::object();
  int64_t ban_minutes = 0;

  ResellerAggregator reseller_aggregator;
  std::vector<AsyncTask> async_tasks;

  // The row changes not yet written to the database, and their audit records.
  UserRowWrites user_row_writes;
  AuditQueue audit_records;
  // What a failed tick puts back into the traffic state maps.
  TrafficUndo traffic_undo;
  // The ends of sessions counted (or given again) in this tick, for the memory of counted ends
  // once the tick has committed; the memory as the tick began (none: empty).
  std::vector<CountedEnd> counted_ends;
  std::shared_ptr<const CountedEnds> counted_memory;
};

// One user's turn of the per-user loop.
struct UserTick {
  TickUser* user = nullptr;  // in TickContext::user_objs
  std::string username;
  // The user's live records, the merged sessions' own.
  std::span<const SessionPtr> sessions;
  // The records of `sessions` that are active, with is_ghost set.
  std::vector<SessionRecord*> active_sessions;
  int active_count = 0;
  bool user_needs_db_update = false;

  // The user's traffic state entry: `had_state_entry`, the head found one (an empty one the
  // preparation made counts as none); `pre_tick_other`, the value it found when that was no
  // object (the entry is an empty object from then on). The deltas' step changes the entry
  // where it is kept, under one hold of the state's lock, finding it at `state_place`.
  size_t state_place = core::TrafficStateMap::npos;
  bool had_state_entry = false;
  std::optional<Json> pre_tick_other;

  int64_t user_total_rx_delta = 0;
  int64_t user_total_tx_delta = 0;
  // The positions among the user's readings of those written in this tick.
  PositionSet written_readings;
  // The positions among the readings as the step found them of those a session of the user
  // went on from or passed over in this tick: no other session goes on from them.
  PositionSet consumed_readings;
  bool consumed(size_t at) const { return consumed_readings.contains(at); }
  void consume(size_t at) { consumed_readings.insert(at); }
  // The positions of the readings of sessions that ended, whose final figures were counted in
  // this tick, and of those a session went on from under its key of an earlier form: they go
  // unless a session wrote them again (one that took the key since).
  PositionSet spent_readings;
};

}  // namespace tarvo::traffic
