#pragma once
// The per-user loop of the traffic tick on both engines, up to and with its commit: each
// processed user goes through the head, the deltas, the automatic disable and the connection
// limit, as the tick runs them. What the turn leaves (queued tasks, changed names, the
// sub-admin sums) is kept for the case to read, with the rows, audit records, status entries
// and log lines it wrote.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "core/model/users.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"
#include "tick_fixture.hpp"
#include "users/status_cache.hpp"
#include "users/sub_admin_rows.hpp"
#include "users/traffic/auto_disable.hpp"
#include "users/traffic/connection_limit.hpp"
#include "users/traffic/delta_apply.hpp"
#include "users/traffic/tick_commit.hpp"
#include "users/traffic/user_activity.hpp"
#include "users/traffic/user_prepare.hpp"

namespace tarvo::traffic::testing {

// An OpenVPN client of its own (session id and address from `id`), started at `connected_at`
// (null: the reader gave none).
inline Json client(const std::string& user, int id, const Json& connected_at, int64_t rx = 1000) {
  Json raw = ovpn(user, rx, rx / 10, "main", "10.8.0." + std::to_string(id));
  raw["session_id"] = id;
  if (!connected_at.is_null()) raw["connected_at"] = connected_at;
  return raw;
}

// What one turn of the loop left.
struct Turn {
  Json tasks = Json::array();  // [name, args] per queued task, in order
  std::set<std::string> changed;
  std::map<int64_t, std::pair<int64_t, int64_t>> sums;  // sub-admin id -> rx, tx
  std::set<std::string> disabled;                       // users whose turn the disable ended
};

class UserTurnTest : public TickDatabaseTest {
 protected:
  core::User add_user(const std::string& name, const std::function<void(core::User&)>& edit = {}) {
    core::User row;
    row.username = name;
    if (edit) edit(row);
    db::UnitOfWork uow(database());
    core::users().insert(uow, row);
    uow.commit();
    return row;
  }
  int64_t add_sub_admin(const std::string& name, bool quota_exceeded = false) {
    return users::testing::store_sub_admin(
               database(), name, [&](core::SubAdmin& row) { row.quota_exceeded = quota_exceeded; })
        .id;
  }
  // Users may name a sub-admin without a row (SQLite never checked; PostgreSQL no longer does).
  void allow_missing_sub_admins() {
    if (engine() != db::Engine::postgres) return;
    ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
      db::execute(uow, "ALTER TABLE \"user\" DROP CONSTRAINT user_sub_admin_id_fkey");
    }));
  }
  void ban_minutes(const Json& minutes) {
    root().write("/root/settings.json", Json{{"cheater_ban_duration_minutes", minutes}}.dump());
  }

  // One tick's loop over these sessions (and the users with traffic state), then its commit.
  Turn turn(const std::vector<Json>& raws) {
    Turn out;
    MergedSessions m = merged(raws, cache);
    TickContext ctx;
    db::UnitOfWork uow(database());
    if (!prepare_tick_users(ctx, uow, m.user_sessions_map)) return out;
    ctx.now_ts = timeutil::now();
    for (TickUser& user : ctx.user_objs) {
      UserTick ut = begin_user(ctx, user, sessions_of(m, user.username), cache);
      apply_user_deltas(ctx, ut, usage_of(m, ut.username));
      if (auto_disable_user(ctx, ut)) {
        out.disabled.insert(ut.username);
        continue;
      }
      enforce_connection_limit(ctx, ut);
    }
    commit_tick_changes(ctx, uow);
    for (const AsyncTask& task : ctx.async_tasks)
      out.tasks.push_back(Json::array({task.name, task.args}));
    out.changed = ctx.users_changed_in_db;
    for (const auto& [id, agg] : ctx.reseller_aggregator) out.sums[id] = {agg.rx, agg.tx};
    return out;
  }

  core::User stored(const std::string& name) {
    db::UnitOfWork uow(database());
    return *core::users().first(uow, "WHERE username = :u", {{"u", name}});
  }
  std::vector<core::UserLog> audit() {
    db::UnitOfWork uow(database());
    return core::user_logs().select(uow, "ORDER BY id");
  }
  static std::optional<users::UserLiveStatus> status(const std::string& name) {
    return users::user_live_status(name);
  }
  std::string panel_log() { return root().read("/panel.log"); }

  SessionActivityCache cache;
};

}  // namespace tarvo::traffic::testing
