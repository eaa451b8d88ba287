/*
 * Ends disables by running the enable operation for each picked user and auditing it. Both jobs
 * copy the users into Lifted records, close that unit of work and hand each copy to
 * enable_or_restore. reenable_users puts its pass on a detached thread guarded by one flag, where
 * background_reenable takes the users one after another. check_and_unban_penalized_users clears
 * and commits the disable fields first, then enables on a bounded pool while its caller waits.
 */
#include "users/reenable_jobs.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "core/user_log.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "users/enable.hpp"

namespace tarvo::users {
namespace {

// True from the start of a pass until its thread is done. A direct call of background_reenable
// does not touch it.
std::atomic<bool> g_pass_running{false};

// The disable as it stood when the user was picked. The row may already hold NULLs when an enable
// fails, so restore_disable_fields writes back from this copy.
struct Lifted {
  int64_t id = 0;
  std::string username;
  std::optional<int> max_clients;
  std::optional<std::string> old_reason;
  std::optional<timeutil::DateTime> old_until;
};

// Why the enable of one user failed; nothing when it succeeded.
std::optional<std::string> enable_failure(db::Database& db, httpclient::Client& node_session,
                                          http::socketio::Server* live, const Lifted& user) {
  try {
    if (enable_user(db, node_session, live, user.username, user.max_clients)) return std::nullopt;
    // A plain false carries no reason, so it gets a fixed text and both ways of failing reach the
    // log alike.
    return "enable_user returned false";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// True when the user was enabled; a failure is logged.
bool enable_or_log(db::Database& db, httpclient::Client& node_session, http::socketio::Server* live,
                   const Lifted& user) {
  std::optional<std::string> why = enable_failure(db, node_session, live, user);
  if (why) log::error("Failed to auto-enable {}: {}", log::shown(user.username), *why);
  return !why;
}

Lifted lifted(const core::User& user) {
  return {user.id, user.username, user.max_clients, user.disable_reason, user.disabled_until};
}

// A failed enable must not leave the user looking enabled while it is provisioned nowhere: the
// reason and end it had come back, unless something has set them again meanwhile.
void restore_disable_fields(db::Database& db, const Lifted& user) {
  try {
    db::UnitOfWork uow(db);
    // The WHERE clause matches only while both fields are NULL, so a ban set meanwhile is not
    // overwritten, and nothing changes if the enable failed before the fields were cleared. An
    // absent old reason or end is written as NULL.
    db::execute(uow,
                "UPDATE " + db::quote_identifier("user") +
                    " SET disabled_until = :until, disable_reason = :reason WHERE id = :id AND "
                    "disabled_until IS NULL AND disable_reason IS NULL",
                {{"until", user.old_until ? db::Value(*user.old_until) : db::Value()},
                 {"reason", user.old_reason ? db::Value(*user.old_reason) : db::Value()},
                 {"id", user.id}});
    uow.commit();
  } catch (const std::exception& e) {
    log::error("Failed to restore the disable of {}: {}", log::shown(user.username), e.what());
  }
}

// The enable of one lifted user; the audit line only once it went through, else the ban back.
bool enable_or_restore(db::Database& db, httpclient::Client& node_session,
                       http::socketio::Server* live, const Lifted& user, const char* details) {
  if (!enable_or_log(db, node_session, live, user)) {
    restore_disable_fields(db, user);
    return false;
  }
  db::UnitOfWork uow(db);
  core::log_user_action(uow, nullptr, user.username, "AUTO_ENABLE", details,
                        {.old_value = user.old_reason});
  return true;
}

void clear_disable_fields(db::UnitOfWork& uow, int64_t user_id) {
  db::execute(uow,
              "UPDATE " + db::quote_identifier("user") +
                  " SET disabled_until = NULL, disable_reason = NULL WHERE id = :id",
              {{"id", user_id}});
}

}  // namespace

void reenable_users(db::Database& db, httpclient::Client& node_session,
                    http::socketio::Server* live) {
  bool idle = false;
  // Test and set are one step, so of two simultaneous calls just one starts a pass.
  if (!g_pass_running.compare_exchange_strong(idle, true)) {
    log::debug("reenable_users: the previous pass still runs; this one is skipped");
    return;
  }
  try {
    // The detached thread holds db and node_session by reference, so both must outlive the pass.
    std::thread([&db, &node_session, live] {
      exec::run_guarded("reenable_users", [&] { background_reenable(db, node_session, live); });
      g_pass_running = false;
    }).detach();
  } catch (...) {
    // When the thread cannot be created, nothing else would clear the flag and later calls would
    // all be skipped.
    g_pass_running = false;
    throw;
  }
}

bool reenable_pass_running() {
  return g_pass_running.load();
}

void background_reenable(db::Database& db, httpclient::Client& node_session,
                         http::socketio::Server* live) {
  std::vector<Lifted> due;
  try {
    db::UnitOfWork uow(db);
    for (const core::User& user :
         core::users().select(uow, "WHERE disabled_until IS NOT NULL AND disabled_until <= :now",
                              {{"now", timeutil::now_local()}})) {
      due.push_back(lifted(user));
    }
  } catch (const std::exception& e) {
    log::error("Error in reenable_users job: {}", e.what());
    return;
  }
  if (due.empty()) return;
  log::info("Found {} users to unban. Processing safely...", due.size());
  for (const Lifted& user : due) {
    // The enable runs with no unit of work of the pass open; the audit line gets its own.
    if (!enable_or_restore(db, node_session, live, user, "User auto-enabled (ban expired)")) {
      continue;
    }
    log::info("✅ User {} re-enabled automatically.", log::shown(user.username));
    // Only a successful enable is followed by the pause; 50 enabled users add at least one second
    // to the pass.
    std::this_thread::sleep_for(std::chrono::duration<double>(REENABLE_PAUSE_SECONDS));
  }
}

void check_and_unban_penalized_users(db::Database& db, httpclient::Client& node_session,
                                     http::socketio::Server* live) {
  std::vector<Lifted> work;
  try {
    db::UnitOfWork uow(db);
    try {
      timeutil::DateTime now_dt = timeutil::now_local();
      timeutil::DateTime day_ahead = timeutil::add_days(now_dt, 1);
      std::vector<core::User> candidates = core::users().select(
          uow, "WHERE disabled_until IS NOT NULL AND disable_reason IN (:a, :b)",
          {{"a", std::string("CONNECTION_LIMIT")}, {"b", std::string("CONNECTION_LIMIT_PENALTY")}});
      // Each write below starts a transaction of its own (see enable_user).
      uow.commit();
      for (const core::User& user : candidates) {
        const timeutil::DateTime& until = *user.disabled_until;
        // With now at noon on the 10th, a ban that ended at 11:00 is lifted, one ending at 18:00
        // that day is kept to run out, and one ending on the 12th is lifted as too long. An end
        // exactly one day ahead is kept.
        if (!(until <= now_dt) && !(until > day_ahead)) continue;
        clear_disable_fields(uow, user.id);
        work.push_back(lifted(user));
      }
      // One commit covers the clears above and comes before the pool starts, because
      // restore_disable_fields can put a ban back only over fields that are NULL.
      if (!work.empty()) uow.commit();
    } catch (const std::exception&) {
      uow.rollback();
    }
  } catch (const std::exception&) {
  }
  if (work.empty()) return;

  std::vector<std::function<void()>> enables;
  for (const Lifted& user : work) {
    // Each task owns its copy of the user. The references to db and node_session stay valid
    // because run_bounded returns only after the tasks have ended.
    enables.emplace_back([&db, &node_session, live, user] {
      try {
        enable_or_restore(db, node_session, live, user,
                          "User auto-enabled (connection limit ban expired)");
      } catch (const std::exception& e) {
        // A failed enable is handled inside enable_or_restore, so what arrives here comes from
        // writing the audit line, after the user was enabled.
        log::error("Failed to audit the auto-enable of {}: {}", log::shown(user.username),
                   e.what());
      }
    });
  }
  exec::run_bounded(UNBAN_ENABLE_POOL, std::move(enables));
}

}  // namespace tarvo::users
