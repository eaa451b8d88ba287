#include "users/expiry_sweeps.hpp"

#include <atomic>
#include <exception>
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
#include "users/disable.hpp"
#include "users/display_filters.hpp"

namespace tarvo::users {
namespace {

constexpr const char* kExpired = "EXPIRED";
constexpr const char* kDataLimit = "DATA_LIMIT_EXCEEDED";

std::atomic<int> g_in_flight{0};

void start_background_disable(db::Database& db, httpclient::Client& node_session,
                              const std::string& username, const std::string& reason) {
  exec::run_detached(g_in_flight, [&db, &node_session, username, reason] {
    try {
      disable_user_completely(db, node_session, username, reason);
    } catch (const std::exception& e) {
      log::error("Background disable of {} failed: {}", log::shown(username), e.what());
    }
  });
}

// The audit record (which commits what was pending), the row's reason and end (only these two
// columns: the traffic counters may move meanwhile), their commit, then the background disable.
void disable_due_user(db::UnitOfWork& uow, httpclient::Client& node_session, const core::User& user,
                      const std::string& reason, const std::string& details) {
  log::info("⛔️ Enforcing disable for {} (Reason: {})...", log::shown(user.username), reason);
  // The audit writer reads before it writes, while the background disables write too.
  uow.begin_write();
  core::log_user_action(uow, nullptr, user.username, "AUTO_DISABLE", details,
                        {.old_value = user.disable_reason, .new_value = reason});
  uow.begin_write();
  db::execute(uow,
              "UPDATE " + db::quote_identifier("user") +
                  " SET disable_reason = :r, disabled_until = :d WHERE id = :id",
              {{"r", reason},
               {"d", timeutil::add_days(timeutil::now_local(), SWEEP_DISABLE_DAYS)},
               {"id", user.id}});
  uow.commit();
  start_background_disable(uow.database(), node_session, user.username, reason);
}

// After a failed step: a transaction the failure left broken (PostgreSQL) is given up, so the
// next user starts a fresh one.
void give_up(db::UnitOfWork& uow) {
  try {
    uow.rollback();
  } catch (const std::exception& e) {
    log::error("Rollback failed: {}", e.what());
  }
}

// The selected users, with the query's read transaction ended, so that the first write of the
// loop begins a transaction of its own that takes the write lock first.
std::vector<core::User> select_users(db::UnitOfWork& uow, const std::string& tail,
                                     const db::Params& params) {
  std::vector<core::User> users = core::users().select(uow, tail, params);
  uow.rollback();
  return users;
}

double unit_bytes(const std::optional<std::string>& unit) {
  return unit && *unit == "GB" ? SWEEP_GB_BYTES : SWEEP_MB_BYTES;
}

}  // namespace

void check_expiry_dates(db::Database& db, httpclient::Client& node_session) {
  const timeutil::DateTime now = timeutil::now_local();
  db::UnitOfWork uow(db);
  try {
    std::vector<core::User> users_to_check = select_users(
        uow, "WHERE expiry_date <= :now AND (disable_reason != :r OR disable_reason IS NULL)",
        {{"now", now}, {"r", std::string(kExpired)}});
    if (users_to_check.empty()) return;
    for (const core::User& user : users_to_check) {
      try {
        disable_due_user(uow, node_session, user, kExpired,
                         "User disabled due to EXPIRED. Expiry date: " +
                             timeutil::strftime(*user.expiry_date, timeutil::FMT_DATE));
      } catch (const std::exception& e) {
        log::error("Error handling expired user {}: {}", log::shown(user.username), e.what());
        give_up(uow);
      }
    }
    uow.commit();
  } catch (const std::exception& e) {
    give_up(uow);
    log::error("Error in check_expiry_dates: {}", e.what());
  }
}

void check_data_limits(db::Database& db, httpclient::Client& node_session) {
  db::UnitOfWork uow(db);
  try {
    std::vector<core::User> users_to_check =
        select_users(uow, "WHERE data_limit IS NOT NULL AND data_limit > 0", {});
    if (users_to_check.empty()) return;
    int users_disabled_count = 0;
    for (const core::User& user : users_to_check) {
      try {
        if (user.disable_reason == kDataLimit) continue;
        // Wide enough for any two 64-bit counters, and exact against the limit.
        long double total_usage = static_cast<long double>(user.upload_bytes.value_or(0)) +
                                  static_cast<long double>(user.download_bytes.value_or(0));
        double limit_bytes = *user.data_limit * unit_bytes(user.data_limit_unit);
        if (total_usage >= limit_bytes) {
          ++users_disabled_count;
          disable_due_user(uow, node_session, user, kDataLimit,
                           "User disabled due to DATA_LIMIT_EXCEEDED. Usage: " +
                               format_bytes(static_cast<double>(total_usage)) +
                               ", Limit: " + format_bytes(limit_bytes));
        }
      } catch (const std::exception& e) {
        log::error("Error handling data limit for {}: {}", log::shown(user.username), e.what());
        give_up(uow);
      }
    }
    if (users_disabled_count > 0) uow.commit();
  } catch (const std::exception& e) {
    give_up(uow);
    log::error("Error in check_data_limits: {}", e.what());
  }
}

int sweep_disables_in_flight() {
  return g_in_flight.load();
}

}  // namespace tarvo::users
