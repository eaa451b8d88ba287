#include "users/sub_admins/quota.hpp"

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "core/model/users.hpp"
#include "users/disable.hpp"
#include "users/edit/user_edit.hpp"
#include "users/sub_admins/rules.hpp"

namespace tarvo::users {
namespace {

std::atomic<int> g_runs_in_flight{0};

std::optional<core::User> user_where(db::Database& db, const std::string& where,
                                     const db::Params& params) {
  db::UnitOfWork uow(db);
  return core::users().first(uow, where, params);
}

// The cap's disable of one user under the user's edit lock, its reason read again there: one
// switched off since the run read it keeps its own reason.
bool disable_beyond_cap(db::Database& db, httpclient::Client& node_session,
                        const std::string& username) {
  std::optional<core::User> found = user_where(db, "WHERE username = :u", {{"u", username}});
  if (!found) return false;
  exec::KeyLocks::Guard guard = lock_user_edit(found->id);
  found = user_where(db, "WHERE id = :id", {{"id", found->id}});
  if (!found) return false;
  if (!sub_admin_cap_may_mark(found->disable_reason)) return true;
  return disable_user_completely(db, node_session, username, std::string(SUB_ADMIN_LIMIT_REASON));
}

}  // namespace

void enforce_sub_admin_quota(db::Database& db, httpclient::Client& node_session) {
  exec::run_detached(
      g_runs_in_flight,
      [&db, &node_session] {
        enforce_sub_admin_quota_run(db, [&db, &node_session](const std::string& username) {
          return disable_beyond_cap(db, node_session, username);
        });
      },
      "enforce_sub_admin_quota");
}

int sub_admin_quota_runs_in_flight() {
  return g_runs_in_flight.load();
}

void enforce_sub_admin_quota_run(db::Database& db, const SubAdminUserOp& disable_limited) {
  try {
    db::UnitOfWork uow(db);
    // After the unit of work, so the disables of the run have all ended before it is released,
    // on an error too.
    std::unique_ptr<exec::ThreadPool> pool;
    std::vector<std::future<bool>> started;
    try {
      if (core::sub_admins().count(uow) == 0) return;
      for (const core::SubAdmin& sub_admin : core::sub_admins().select(uow)) {
        if (!sub_admin.max_users_limit) continue;
        int64_t current = core::count_users_of(uow, sub_admin.id);
        int64_t cap = *sub_admin.max_users_limit;
        if (current <= cap) continue;
        int64_t excess = current - cap;
        log::warning("SubAdmin {} limit exceeded by {}. Offloading disables to background...",
                     log::shown(sub_admin.username), excess);
        for (const core::User& user :
             core::users_of(uow, sub_admin.id, "ORDER BY id DESC LIMIT :n", {{"n", excess}})) {
          // One off for a reason of its own keeps it (and stays off); it still counts.
          if (!sub_admin_cap_may_mark(user.disable_reason)) continue;
          if (!pool) pool = std::make_unique<exec::ThreadPool>(SUB_ADMIN_QUOTA_POOL);
          started.push_back(pool->submit(
              [&disable_limited, name = user.username] { return disable_limited(name); }));
        }
      }
      for (std::future<bool>& disable : started) disable.wait();
      uow.commit();
    } catch (const std::exception& e) {
      uow.rollback();
      log::error("Error in enforce_sub_admin_quota: {}", e.what());
    }
  } catch (const std::exception& e) {
    log::error("Error in enforce_sub_admin_quota: {}", e.what());
  }
}

}  // namespace tarvo::users
