#include "users/sub_admins/limits.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "core/user_log.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "users/sub_admins/disable_worker.hpp"
#include "users/sub_admins/reenable_worker.hpp"
#include "users/sub_admins/rules.hpp"
#include "users/sub_admins/workers.hpp"

namespace tarvo::users {
namespace {

std::atomic<bool> g_pass_running{false};

void clear_flag(db::UnitOfWork& uow, int64_t sub_admin_id) {
  uow.begin_write();
  db::execute(uow, "UPDATE sub_admin SET quota_exceeded = :off WHERE id = :id",
              {{"off", false}, {"id", sub_admin_id}});
}

struct DisableJob {
  int64_t sub_admin_id;
  std::vector<std::string> names;
};

// Holds the sub-admin off and marks its users that are on or already held by it (a user off for
// its own reason keeps it); the names marked, in the order loaded. Every audit line commits what
// is pending.
std::vector<std::string> hold_off(db::UnitOfWork& uow, const core::SubAdmin& sub_admin,
                                  std::string_view reason) {
  log::warning("Enforcing limits for SubAdmin '{}'. Reason: {}", log::shown(sub_admin.username),
               reason);
  uow.begin_write();
  db::execute(uow, "UPDATE sub_admin SET is_active = :off, quota_exceeded = :on WHERE id = :id",
              {{"off", false}, {"on", true}, {"id", sub_admin.id}});
  std::vector<std::string> names;
  for (const core::User& user : core::users_of(uow, sub_admin.id)) {
    if (!sub_admin_hold_may_mark(user.disable_reason)) continue;
    // The row is tested again as it is written: an audit line committed what came before, so a
    // user switched off since the read keeps its own reason.
    uow.begin_write();
    db::Params params{{"r", std::string(reason)}, {"id", user.id}};
    const std::string markable = sub_admin_hold_markable_sql(params);
    if (db::query(uow,
                  "UPDATE " + db::quote_identifier("user") +
                      " SET disable_reason = :r WHERE id = :id AND " + markable + " RETURNING id",
                  params)
            .empty())
      continue;
    core::log_user_action(uow, nullptr, user.username, "AUTO_DISABLE",
                          "User disabled due to Sub-Admin limit: " + std::string(reason),
                          {.old_value = user.disable_reason, .new_value = std::string(reason)});
    names.push_back(user.username);
  }
  log::info("Queued disable for {} users of {} in background.", names.size(),
            log::shown(sub_admin.username));
  return names;
}

}  // namespace

SubAdminHandOver sub_admin_hand_over(db::Database& db, httpclient::Client& node_session,
                                     http::socketio::Server* live) {
  return {
      .disable =
          [&db, &node_session](int64_t sub_admin_id, std::vector<std::string> usernames) {
            return schedule_sub_admin_disable(sub_admin_id, std::move(usernames),
                                              sub_admin_disable_body(db, node_session));
          },
      .reenable =
          [&db, &node_session, live](int64_t sub_admin_id) {
            return schedule_sub_admin_reenable(sub_admin_id,
                                               sub_admin_reenable_body(db, node_session, live));
          },
  };
}

void enforce_sub_admin_limits(db::Database& db, httpclient::Client& node_session,
                              http::socketio::Server* live) {
  start_sub_admin_limits_pass(db, sub_admin_hand_over(db, node_session, live));
}

bool start_sub_admin_limits_pass(db::Database& db, SubAdminHandOver hand_over) {
  bool idle = false;
  if (!g_pass_running.compare_exchange_strong(idle, true)) {
    log::debug("enforce_sub_admin_limits: the previous pass still runs; this one is skipped");
    return false;
  }
  try {
    std::thread([&db, hand_over = std::move(hand_over)] {
      exec::run_guarded("enforce_sub_admin_limits", [&] { sub_admin_limits_pass(db, hand_over); });
      g_pass_running = false;
    }).detach();
  } catch (...) {
    g_pass_running = false;
    throw;
  }
  return true;
}

bool sub_admin_limits_pass_running() {
  return g_pass_running.load();
}

void sub_admin_limits_pass(db::Database& db, const SubAdminHandOver& hand_over) {
  heal_sub_admin_reenables(db, hand_over);
  sweep_sub_admin_limits(db, hand_over);
}

void heal_sub_admin_reenables(db::Database& db, const SubAdminHandOver& hand_over) {
  try {
    std::vector<int64_t> asked;
    {
      db::UnitOfWork uow(db);
      std::vector<core::SubAdmin> active =
          core::sub_admins().select(uow, "WHERE is_active = :on ORDER BY id", {{"on", true}});
      // The read ends here: on SQLite a write in the same transaction would fail at once, not
      // wait, once another connection has written since the read.
      uow.commit();
      std::vector<int64_t> heal_ids;
      bool changed = false;
      for (const core::SubAdmin& sub_admin : active) {
        if (!sub_admin_within_limits(sub_admin)) continue;
        if (sub_admin.quota_exceeded) {
          clear_flag(uow, sub_admin.id);
          changed = true;
        }
        heal_ids.push_back(sub_admin.id);
      }
      if (changed) uow.commit();
      for (int64_t id : heal_ids) {
        db::Params params{{"owner", id}};
        std::string reasons = reenable_reasons_in(params);
        if (!db::query(uow,
                       "SELECT id FROM " + db::quote_identifier("user") +
                           " WHERE sub_admin_id = :owner AND disable_reason IN " + reasons +
                           " LIMIT 1",
                       params)
                 .empty()) {
          asked.push_back(id);
        }
      }
    }
    // The unit of work is gone (what it did not commit rolled back): a re-enable run starts with
    // no transaction of the pass open.
    for (int64_t id : asked) hand_over.reenable(id);
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         fmt::format("Error in sub-admin re-enable healing pass: {}", e.what()), e);
  }
}

void sweep_sub_admin_limits(db::Database& db, const SubAdminHandOver& hand_over) {
  try {
    std::vector<DisableJob> disable_jobs;
    {
      db::UnitOfWork uow(db);
      // The sweep reads and then writes: on SQLite it holds the write lock from the start.
      uow.begin_write();
      std::vector<core::SubAdmin> all = core::sub_admins().select(uow, "ORDER BY id");
      timeutil::DateTime now = timeutil::now_local();
      for (const core::SubAdmin& sub_admin : all) {
        std::optional<std::string_view> reason = sub_admin_limit_breach(sub_admin, now);
        if (reason) {
          if (!sub_admin.is_active && sub_admin.quota_exceeded) continue;
          disable_jobs.push_back({sub_admin.id, hold_off(uow, sub_admin, *reason)});
        } else if (sub_admin.quota_exceeded) {
          log::info("SubAdmin '{}' limits resolved.", log::shown(sub_admin.username));
          clear_flag(uow, sub_admin.id);
        }
      }
      uow.commit();
    }
    // The disable runs start once the reasons are stored, with no transaction of the sweep open.
    for (DisableJob& job : disable_jobs) hand_over.disable(job.sub_admin_id, std::move(job.names));
  } catch (const std::exception& e) {
    // Leaving the unit of work rolled back what it had not committed.
    log::error("Error in enforce_sub_admin_limits: {}", e.what());
  }
}

}  // namespace tarvo::users
