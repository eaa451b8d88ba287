#include "users/traffic/held_sweep.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/log.hpp"
#include "core/model/users.hpp"
#include "core/user_log.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "protocols/l2tp_cisco/credential_file.hpp"
#include "protocols/l2tp_cisco/file_op_flush.hpp"
#include "protocols/wireguard/wg1/peer_batch.hpp"
#include "users/disable.hpp"
#include "users/edit/user_edit.hpp"
#include "users/status.hpp"
#include "users/sub_admins/limits.hpp"
#include "users/sub_admins/workers.hpp"
#include "users/traffic/auto_disable.hpp"
#include "users/traffic/tick_user.hpp"
#include "users/traffic/user_prepare.hpp"

namespace tarvo::traffic {
namespace {

const std::vector<std::string>& tick_columns() {
  static const std::vector<std::string> columns(TICK_USER_COLUMNS.begin(), TICK_USER_COLUMNS.end());
  return columns;
}

// Users with no disable end whose row or owner may hold them: the tick's tests in SQL, in
// floating point (the exact test follows on each row), the owner only once it is held off.
constexpr const char* kHeldFilter = R"(WHERE disabled_until IS NULL AND (
  (data_limit IS NOT NULL AND data_limit <> 0
   AND CAST(COALESCE(download_bytes, 0) AS DOUBLE PRECISION)
       + CAST(COALESCE(upload_bytes, 0) AS DOUBLE PRECISION)
       >= CAST(data_limit AS DOUBLE PRECISION) * CASE WHEN data_limit_unit = :mb
          THEN CAST(:mb_bytes AS DOUBLE PRECISION) ELSE CAST(:gb_bytes AS DOUBLE PRECISION) END)
  OR (expiry_date IS NOT NULL AND expiry_date <= :now)
  OR (sub_admin_id IS NOT NULL AND sub_admin_id <> 0 AND EXISTS (
      SELECT 1 FROM sub_admin WHERE sub_admin.id = "user".sub_admin_id
      AND sub_admin.quota_exceeded = :on AND sub_admin.is_active = :off)))
ORDER BY id)";

// The owners whose users this sweep may hold for their quota: held off (inactive and flagged)
// with no work of the sub-admin limits on them now.
class HeldOwners {
 public:
  HeldOwners(db::UnitOfWork& uow, const std::set<int64_t>& ids) {
    if (ids.empty() || users::sub_admin_limits_pass_running()) return;
    const std::set<int64_t> busy = users::sub_admin_disables_running();
    for (core::SubAdmin& row : load_sub_admins(uow, ids)) {
      if (row.is_active || !row.quota_exceeded || busy.count(row.id)) continue;
      const int64_t id = row.id;
      owners_.emplace(id, std::move(row));
    }
  }
  const core::SubAdmin* of(const TickUser& user) const {
    if (!user.sub_admin_id) return nullptr;
    auto it = owners_.find(*user.sub_admin_id);
    return it == owners_.end() ? nullptr : &it->second;
  }

 private:
  std::map<int64_t, core::SubAdmin> owners_;
};

std::vector<TickUser> candidates(db::UnitOfWork& uow, const timeutil::DateTime& now) {
  return tick_users().select_columns(uow, tick_columns(), kHeldFilter,
                                     {{"mb", std::string("MB")},
                                      {"mb_bytes", static_cast<double>(users::BYTES_PER_MB)},
                                      {"gb_bytes", static_cast<double>(users::BYTES_PER_GB)},
                                      {"now", now},
                                      {"on", true},
                                      {"off", false}});
}

std::set<int64_t> owner_ids(const std::vector<TickUser>& rows) {
  std::set<int64_t> ids;
  for (const TickUser& row : rows)
    if (row.sub_admin_id && *row.sub_admin_id != 0) ids.insert(*row.sub_admin_id);
  return ids;
}

// The user's reason when it is still held with no end stored, after its reason and record are
// stored where the row holds another; nothing when it needs no disable any more.
std::optional<std::string> store_hold(db::Database& db, int64_t id) {
  db::UnitOfWork uow(db);
  // It reads, then writes: on SQLite the write lock comes first.
  uow.begin_write();
  std::optional<TickUser> row;
  for (TickUser& found :
       tick_users().select_columns(uow, tick_columns(), "WHERE id = :id", {{"id", id}}))
    row = std::move(found);
  if (!row || row->disabled_until) return std::nullopt;
  const HeldOwners owners(uow, owner_ids({*row}));
  std::optional<std::string> reason = hold_reason(*row, owners.of(*row), timeutil::now_local());
  if (!reason || row->disable_reason == reason) return reason;
  db::execute(uow,
              "UPDATE " + db::quote_identifier("user") + " SET disable_reason = :r WHERE id = :id",
              {{"r", *reason}, {"id", id}});
  // The record commits the reason with it.
  core::log_user_action(uow, nullptr, row->username, "AUTO_DISABLE",
                        auto_disable_details(*row, *reason),
                        {.old_value = row->disable_reason, .new_value = *reason});
  return reason;
}

// What a run shares with the threads that take its users off. The wg1 peers removed are saved
// however the run ends.
struct Run {
  Run(db::Database& db, httpclient::Client& node_session) : db(db), node_session(node_session) {}
  ~Run() {
    try {
      wg1_batch->close();
    } catch (const std::exception& e) {
      log::error("Saving the wg1 peers of the held users failed: {}", e.what());
    }
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  db::Database& db;
  httpclient::Client& node_session;
  std::shared_ptr<wireguard::Wg1PeerBatch> wg1_batch = std::make_shared<wireguard::Wg1PeerBatch>();
  std::map<std::string, int64_t> ids;
  std::mutex mutex;
  std::vector<std::string> taken_off;
  std::map<std::string, timeutil::DateTime> ends;  // the disable end stored for each user
};

// One user, under its edit lock: a renewal, reset or edit of the user waits for the disable or
// goes first and is seen by the read again (the lock is held across the disable's node calls
// for that). Its L2TP and Cisco removals are recorded for the chunk, and an edit of the user
// that comes before the chunk's flush overtakes them. False when a removal did not take.
bool take_off(Run& run, const std::string& username) {
  const int64_t id = run.ids.at(username);
  exec::KeyLocks::Guard guard = users::lock_user_edit(id);
  std::optional<std::string> reason = store_hold(run.db, id);
  if (!reason) return true;
  log::info("⛔️ Enforcing disable for {} (Reason: {})...", log::shown(username), *reason);
  wireguard::Wg1PeerBatch::Scope batch(run.wg1_batch);
  const users::DisableOutcome outcome =
      users::disable_user_outcome(run.db, run.node_session, username, pyjson::Json(*reason));
  if (!outcome.stored) return false;
  std::lock_guard lock(run.mutex);
  if (outcome.until) run.ends[username] = *outcome.until;
  run.taken_off.push_back(username);
  return outcome.failures.empty();
}

// A user whose removal did not take everywhere is not left stored as off: the end this run stored
// goes again (under the user's edit lock, and only while the row still holds that end), so the
// user stays held and the next run takes it off again; the log names it.
void try_again_later(Run& run, const std::string& username) {
  std::optional<timeutil::DateTime> end;
  {
    std::lock_guard lock(run.mutex);
    std::erase(run.taken_off, username);
    if (auto it = run.ends.find(username); it != run.ends.end()) end = it->second;
  }
  const std::string shown = log::shown(username);
  if (!end) {
    log::warning("Held user {} was not taken off the servers; the next run tries again.", shown);
    return;
  }
  try {
    const int64_t id = run.ids.at(username);
    exec::KeyLocks::Guard guard = users::lock_user_edit(id);
    db::UnitOfWork uow(run.db);
    uow.begin_write();
    std::optional<timeutil::DateTime> stored;
    for (TickUser& row :
         tick_users().select_columns(uow, tick_columns(), "WHERE id = :id", {{"id", id}}))
      stored = row.disabled_until;
    if (stored != end) return;  // changed meanwhile: that change stands
    db::execute(
        uow, "UPDATE " + db::quote_identifier("user") + " SET disabled_until = NULL WHERE id = :id",
        {{"id", id}});
    uow.commit();
    log::warning(
        "Held user {} is not off every server yet (the lines above say where); it stays held with "
        "no end stored and the next run takes it off again.",
        shown);
  } catch (const std::exception& e) {
    log::error("Held user {} is not off every server yet, and its end could not be cleared: {}",
               shown, e.what());
  }
}

}  // namespace

std::vector<HeldUser> held_users_on_servers(db::UnitOfWork& uow, const timeutil::DateTime& now) {
  std::vector<TickUser> rows = candidates(uow, now);
  const HeldOwners owners(uow, owner_ids(rows));
  std::vector<HeldUser> held;
  for (const TickUser& row : rows) {
    if (std::optional<std::string> reason = hold_reason(row, owners.of(row), now))
      held.push_back({row.id, row.username, std::move(*reason)});
  }
  return held;
}

std::vector<std::string> take_held_users_off(db::Database& db, httpclient::Client& node_session) {
  try {
    std::vector<HeldUser> held;
    {
      db::UnitOfWork uow(db);
      held = held_users_on_servers(uow, timeutil::now_local());
    }
    if (held.empty()) return {};
    Run run(db, node_session);
    std::vector<std::string> names;
    for (const HeldUser& user : held) {
      run.ids.emplace(user.username, user.id);
      names.push_back(user.username);
    }
    std::size_t failed = 0;
    for (std::size_t from = 0; from < names.size(); from += HELD_SWEEP_CHUNK) {
      const std::size_t to = std::min(names.size(), from + HELD_SWEEP_CHUNK);
      const std::vector<std::string> chunk(names.begin() + static_cast<std::ptrdiff_t>(from),
                                           names.begin() + static_cast<std::ptrdiff_t>(to));
      const std::set<std::string> not_off = l2tp_cisco::run_user_ops_chunked(
          chunk, [&run](const std::string& name) { return take_off(run, name); }, HELD_SWEEP_CHUNK,
          HELD_SWEEP_PARALLEL);
      run.wg1_batch->save();
      for (const std::string& name : not_off) try_again_later(run, name);
      failed += not_off.size();
    }
    std::sort(run.taken_off.begin(), run.taken_off.end(),
              [&run](const std::string& a, const std::string& b) {
                return run.ids.at(a) < run.ids.at(b);
              });
    log::info("Held users off the servers: {} taken off, {} failed.", run.taken_off.size(), failed);
    return std::move(run.taken_off);
  } catch (const std::exception& e) {
    log::error("Error in take_held_users_off: {}", e.what());
    return {};
  }
}

}  // namespace tarvo::traffic
