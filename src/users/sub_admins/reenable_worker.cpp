#include "users/sub_admins/reenable_worker.hpp"

#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "core/sub_admin_log.hpp"
#include "db/schema.hpp"
#include "protocols/l2tp_cisco/file_op_flush.hpp"
#include "users/edit/user_edit.hpp"
#include "users/enable.hpp"
#include "users/status.hpp"
#include "users/sub_admins/rules.hpp"

namespace tarvo::users {
namespace {

// User name to failed re-enable attempts; in memory only, so a restart forgets it.
std::mutex g_failures_mutex;
std::map<std::string, int> g_failures;

struct PageRead {
  bool stop = false;
  std::vector<ReenableItem> batch;
};

bool should_skip(db::UnitOfWork& uow, const core::User& user) {
  return is_user_expired(uow, user.username, &user) || user_over_own_data_limit(user) ||
         sub_admin_reenable_failures(user.username) >= SUB_ADMIN_REENABLE_MAX_FAILURES;
}

// One page step in a unit of work of its own, released before the page's users are handled:
// `stop` when the sub-admin is gone, may not serve, the page is empty or the read failed. Moves
// the cursor past every row read and sets admin_name once the sub-admin was found serving.
PageRead read_page(db::Database& db, int64_t sub_admin_id, int64_t& last_id,
                   std::optional<std::string>& admin_name) {
  PageRead read;
  try {
    db::UnitOfWork uow(db);
    std::optional<core::SubAdmin> sub_admin = core::sub_admins().get(uow, sub_admin_id);
    if (!sub_admin || !sub_admin_can_serve(*sub_admin)) {
      read.stop = true;
      return read;
    }
    admin_name = sub_admin->username;
    db::Params params{{"last", last_id}, {"n", static_cast<int64_t>(SUB_ADMIN_REENABLE_BATCH)}};
    std::string reasons = reenable_reasons_in(params);
    std::vector<core::User> page = core::users_of(
        uow, sub_admin_id,
        "AND id > :last AND disable_reason IN " + reasons + " ORDER BY id LIMIT :n", params);
    if (page.empty()) {
      read.stop = true;
      return read;
    }
    last_id = page.back().id;
    for (const core::User& user : page) {
      if (should_skip(uow, user)) continue;
      read.batch.push_back(
          {user.username, user.max_clients, user.disable_reason, user.disabled_until, user.id});
    }
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         fmt::format("SubAdminReenable: batch query failed for sub-admin {}: {}",
                                     sub_admin_id, e.what()),
                         e);
    read.stop = true;
  }
  return read;
}

// What the enables of a chunk left to the page's bookkeeping.
struct ChunkMarks {
  std::mutex mutex;
  std::set<std::string> left;   // changed since the page was read: left alone
  std::set<std::string> noted;  // a failed enable, noted while its lock was held
};

// One enable under the user's edit lock, the row read again there: a user changed since its page
// was read (its reason or end) is left as it is. A failed enable is noted (its old state put back)
// before the lock goes, so an edit, renewal or reset that follows is never written over.
bool enable_locked(db::Database& db, const ReenableCall& enable_one, const ReenableItem& item,
                   ChunkMarks& marks) {
  exec::KeyLocks::Guard guard = lock_user_edit(item.id);
  bool same = false;
  {
    db::UnitOfWork uow(db);
    std::optional<core::User> user = core::users().get(uow, item.id);
    same = user && user->username == item.username && user->disable_reason == item.old_reason &&
           user->disabled_until == item.old_until;
  }
  if (!same) {
    std::lock_guard lock(marks.mutex);
    marks.left.insert(item.username);
    return true;
  }
  if (enable_one(item)) return true;
  note_reenable_result(db, item, false);
  std::lock_guard lock(marks.mutex);
  marks.noted.insert(item.username);
  return false;
}

void write_summary(db::Database& db, const std::string& admin_name, std::size_t reenabled,
                   std::size_t failed) {
  try {
    db::UnitOfWork uow(db);
    core::log_sub_admin_action(uow, admin_name, "REENABLE_USERS",
                               "Re-enabled " + std::to_string(reenabled) +
                                   " user(s) in background (" + std::to_string(failed) +
                                   " failed, will retry).");
  } catch (const std::exception& e) {
    log::error("SubAdminReenable: could not write summary log: {}", e.what());
  }
}

}  // namespace

void reenable_sub_admin_users_worker(db::Database& db, const ReenableCall& enable_one,
                                     int64_t sub_admin_id) {
  double started_at = timeutil::now();
  std::size_t reenabled = 0, failed = 0;
  int64_t last_id = 0;
  std::optional<std::string> admin_name;
  while (true) {
    PageRead read = read_page(db, sub_admin_id, last_id, admin_name);
    if (read.stop) break;
    if (!read.batch.empty()) {
      // User names are unique, so every item has its own entry.
      std::map<std::string, const ReenableItem*> by_name;
      std::vector<std::string> names;
      for (const ReenableItem& item : read.batch) {
        by_name.emplace(item.username, &item);
        names.push_back(item.username);
      }
      ChunkMarks marks;
      std::set<std::string> failed_names = l2tp_cisco::run_user_ops_chunked(
          names,
          [&](const std::string& name) {
            return enable_locked(db, enable_one, *by_name.at(name), marks);
          },
          SUB_ADMIN_FILE_CHUNK, SUB_ADMIN_REENABLE_CONCURRENCY);
      for (const std::string& name : names) {
        if (marks.left.contains(name)) continue;
        bool ok = !failed_names.contains(name);
        const ReenableItem& item = *by_name.at(name);
        if (!ok && !marks.noted.contains(name)) {
          // Its file change did not take: noted under its lock.
          exec::KeyLocks::Guard guard = lock_user_edit(item.id);
          note_reenable_result(db, item, false);
        } else if (ok) {
          note_reenable_result(db, item, true);
        }
        ++(ok ? reenabled : failed);
      }
      log::info("SubAdminReenable: sub-admin {} progress: {} enabled, {} failed, {:.0f}s elapsed.",
                sub_admin_id, reenabled, failed, timeutil::now() - started_at);
    }
    std::this_thread::yield();
  }
  if (admin_name && (reenabled != 0 || failed != 0)) {
    write_summary(db, *admin_name, reenabled, failed);
  }
}

void note_reenable_result(db::Database& db, const ReenableItem& item, bool ok) {
  {
    std::lock_guard lock(g_failures_mutex);
    if (ok) {
      g_failures.erase(item.username);
      return;
    }
    ++g_failures[item.username];
  }
  try {
    db::UnitOfWork uow(db);
    // One statement, so nothing set between a read and the write can be overwritten.
    db::execute(uow,
                "UPDATE " + db::quote_identifier("user") +
                    " SET disable_reason = :reason, disabled_until = :until"
                    " WHERE username = :u AND disable_reason IS NULL",
                {{"reason", db::detail::to_value(item.old_reason)},
                 {"until", db::detail::to_value(item.old_until)},
                 {"u", item.username}});
    uow.commit();
  } catch (const std::exception& e) {
    log::error("SubAdminReenable: could not restore retry marker for {}: {}",
               log::shown(item.username), e.what());
  }
}

int sub_admin_reenable_failures(const std::string& username) {
  std::lock_guard lock(g_failures_mutex);
  auto it = g_failures.find(username);
  return it == g_failures.end() ? 0 : it->second;
}

void clear_sub_admin_reenable_failures() {
  std::lock_guard lock(g_failures_mutex);
  g_failures.clear();
}

SubAdminReenableBody sub_admin_reenable_body(db::Database& db, httpclient::Client& node_session,
                                             http::socketio::Server* live) {
  return [&db, &node_session, live](int64_t sub_admin_id) {
    reenable_sub_admin_users_worker(
        db,
        [&db, &node_session, live](const ReenableItem& item) {
          return enable_user(db, node_session, live, item.username, item.max_clients);
        },
        sub_admin_id);
  };
}

}  // namespace tarvo::users
