#include "users/expiry_sweeps.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "core/user_log.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "users/background_disable.hpp"
#include "users/display_filters.hpp"
#include "users/edit/user_edit.hpp"

namespace tarvo::users {
namespace {

constexpr const char* kExpired = "EXPIRED";
constexpr const char* kDataLimit = "DATA_LIMIT_EXCEEDED";

std::atomic<int> g_in_flight{0};

void start_background_disable(db::Database& db, httpclient::Client& node_session,
                              const std::string& username, const std::string& reason) {
  exec::run_detached(g_in_flight, [&db, &node_session, username, reason] {
    try {
      // Under the user's edit lock, and only while the row still holds the sweep's reason: a
      // renewal or edit that came since stands.
      disable_if_still_due(db, node_session, username, pyjson::Json(reason));
    } catch (const std::exception& e) {
      log::error("Background disable of {} failed: {}", log::shown(username), e.what());
    }
  });
}

// What a sweep finds due in a user's row: the details of its audit record, or nothing.
using DueTest = std::function<std::optional<std::string>(const core::User&)>;

// One user under its edit lock, its row read again there: a renewal or an edit that came after
// the sweep's query stands, and nothing is stored. Else the row's reason and end (only these two
// columns: the traffic counters may move meanwhile) and the audit record, committed together,
// then the background disable, which waits for the lock in turn.
void disable_due_user(db::Database& db, httpclient::Client& node_session, int64_t id,
                      const std::string& reason, const DueTest& due) {
  std::string username;
  {
    exec::KeyLocks::Guard guard = lock_user_edit(id);
    db::UnitOfWork uow(db);
    // It reads, then writes, while the background disables write too.
    uow.begin_write();
    std::optional<core::User> user = core::users().get(uow, id);
    if (!user) return;
    std::optional<std::string> details = due(*user);
    if (!details) return;
    username = user->username;
    log::info("⛔️ Enforcing disable for {} (Reason: {})...", log::shown(username), reason);
    db::execute(uow,
                "UPDATE " + db::quote_identifier("user") +
                    " SET disable_reason = :r, disabled_until = :d WHERE id = :id",
                {{"r", reason},
                 {"d", timeutil::add_days(timeutil::now_local(), SWEEP_DISABLE_DAYS)},
                 {"id", id}});
    // The record commits the row's change with it.
    core::log_user_action(uow, nullptr, username, "AUTO_DISABLE", *details,
                          {.old_value = user->disable_reason, .new_value = reason});
  }
  start_background_disable(db, node_session, username, reason);
}

// The selected users, with the query's connection given back: each user is then handled on a
// connection of its own, taken once its edit lock is held.
std::vector<core::User> select_users(db::Database& db, const std::string& tail,
                                     const db::Params& params) {
  db::UnitOfWork uow(db);
  return core::users().select(uow, tail, params);
}

double unit_bytes(const std::optional<std::string>& unit) {
  return unit && *unit == "GB" ? SWEEP_GB_BYTES : SWEEP_MB_BYTES;
}

std::optional<std::string> expiry_due(const core::User& user, const timeutil::DateTime& now) {
  if (!user.expiry_date || *user.expiry_date > now || user.disable_reason == kExpired) {
    return std::nullopt;
  }
  return "User disabled due to EXPIRED. Expiry date: " +
         timeutil::strftime(*user.expiry_date, timeutil::FMT_DATE);
}

std::optional<std::string> data_limit_due(const core::User& user) {
  if (!user.data_limit || *user.data_limit <= 0 || user.disable_reason == kDataLimit) {
    return std::nullopt;
  }
  // Wide enough for any two 64-bit counters, and exact against the limit.
  long double total_usage = static_cast<long double>(user.upload_bytes.value_or(0)) +
                            static_cast<long double>(user.download_bytes.value_or(0));
  double limit_bytes = *user.data_limit * unit_bytes(user.data_limit_unit);
  if (total_usage < limit_bytes) return std::nullopt;
  return "User disabled due to DATA_LIMIT_EXCEEDED. Usage: " +
         format_bytes(static_cast<double>(total_usage)) + ", Limit: " + format_bytes(limit_bytes);
}

}  // namespace

void check_expiry_dates(db::Database& db, httpclient::Client& node_session) {
  const timeutil::DateTime now = timeutil::now_local();
  try {
    std::vector<core::User> users_to_check = select_users(
        db, "WHERE expiry_date <= :now AND (disable_reason != :r OR disable_reason IS NULL)",
        {{"now", now}, {"r", std::string(kExpired)}});
    for (const core::User& user : users_to_check) {
      try {
        disable_due_user(db, node_session, user.id, kExpired,
                         [&now](const core::User& row) { return expiry_due(row, now); });
      } catch (const std::exception& e) {
        log::error("Error handling expired user {}: {}", log::shown(user.username), e.what());
      }
    }
  } catch (const std::exception& e) {
    log::error("Error in check_expiry_dates: {}", e.what());
  }
}

void check_data_limits(db::Database& db, httpclient::Client& node_session) {
  try {
    std::vector<core::User> users_to_check =
        select_users(db, "WHERE data_limit IS NOT NULL AND data_limit > 0", {});
    for (const core::User& user : users_to_check) {
      try {
        if (!data_limit_due(user)) continue;
        disable_due_user(db, node_session, user.id, kDataLimit, data_limit_due);
      } catch (const std::exception& e) {
        log::error("Error handling data limit for {}: {}", log::shown(user.username), e.what());
      }
    }
  } catch (const std::exception& e) {
    log::error("Error in check_data_limits: {}", e.what());
  }
}

int sweep_disables_in_flight() {
  return g_in_flight.load();
}

}  // namespace tarvo::users
