#include "users/sub_admins/disable_worker.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include "base/log.hpp"
#include "core/model/users.hpp"
#include "core/sub_admin_log.hpp"
#include "db/model.hpp"
#include "protocols/l2tp_cisco/file_op_flush.hpp"
#include "users/disable.hpp"
#include "users/edit/user_edit.hpp"
#include "users/sub_admins/rules.hpp"

namespace tarvo::users {
namespace {

struct ChunkRead {
  bool stop = false;
  std::vector<std::string> still;
  std::map<std::string, int64_t> ids;  // of the names in `still`
};

// The chunk's names whose user still belongs to the sub-admin and carries a sub-admin reason,
// with their row ids.
std::map<std::string, int64_t> still_marked(db::UnitOfWork& uow, int64_t sub_admin_id,
                                            const std::vector<std::string>& names) {
  db::Params params{{"owner", sub_admin_id}};
  std::string in_names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string key = "n" + std::to_string(i);
    in_names += (i ? ", :" : ":") + key;
    params.emplace_back(key, names[i]);
  }
  std::string reasons = reenable_reasons_in(params);
  std::map<std::string, int64_t> still;
  for (const db::Row& row :
       db::query(uow,
                 "SELECT id, username FROM \"user\" WHERE sub_admin_id = :owner AND username IN (" +
                     in_names + ") AND disable_reason IN " + reasons,
                 params)) {
    if (row["username"] && row["id"]) still.emplace(*row["username"], std::stoll(*row["id"]));
  }
  return still;
}

// One user under its edit lock, read again there: an edit, renewal or reset of the user that
// came after the chunk was read stands (the user is left alone, counted in `left`), and one that
// comes later waits until the disable has recorded its changes. The lock is held across the
// disable's node calls for that.
bool disable_locked(db::Database& db, const SubAdminUserOp& disable_one, int64_t sub_admin_id,
                    const std::string& username, int64_t id, std::atomic<std::size_t>& left) {
  exec::KeyLocks::Guard guard = lock_user_edit(id);
  {
    db::UnitOfWork uow(db);
    if (still_marked(uow, sub_admin_id, {username}).empty()) {
      ++left;
      return true;
    }
  }
  return disable_one(username);
}

// One chunk step in a unit of work of its own, released before the chunk's users are handled:
// `stop` when the sub-admin is gone, may serve again or the read failed. Sets admin_name once
// the sub-admin was found unable to serve.
ChunkRead read_chunk(db::Database& db, int64_t sub_admin_id, const std::vector<std::string>& names,
                     std::optional<std::string>& admin_name) {
  ChunkRead read;
  try {
    db::UnitOfWork uow(db);
    std::optional<core::SubAdmin> sub_admin = core::sub_admins().get(uow, sub_admin_id);
    if (!sub_admin || sub_admin_can_serve(*sub_admin)) {
      read.stop = true;
      return read;
    }
    admin_name = sub_admin->username;
    read.ids = still_marked(uow, sub_admin_id, names);
    for (const auto& [name, id] : read.ids) read.still.push_back(name);
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         fmt::format("SubAdminDisable: chunk query failed for sub-admin {}: {}",
                                     sub_admin_id, e.what()),
                         e);
    read.stop = true;
  }
  return read;
}

}  // namespace

void disable_sub_admin_users_worker(db::Database& db, const SubAdminUserOp& disable_one,
                                    int64_t sub_admin_id,
                                    const std::vector<std::string>& usernames) {
  std::size_t disabled = 0, failed = 0;
  std::atomic<std::size_t> left{0};
  std::optional<std::string> admin_name;
  for (std::size_t start = 0; start < usernames.size(); start += SUB_ADMIN_FILE_CHUNK) {
    std::size_t end = std::min(usernames.size(), start + SUB_ADMIN_FILE_CHUNK);
    std::vector<std::string> chunk(usernames.begin() + static_cast<std::ptrdiff_t>(start),
                                   usernames.begin() + static_cast<std::ptrdiff_t>(end));
    ChunkRead read = read_chunk(db, sub_admin_id, chunk, admin_name);
    if (read.stop) break;
    if (read.still.empty()) continue;
    std::set<std::string> failed_names = l2tp_cisco::run_user_ops_chunked(
        read.still,
        [&](const std::string& name) {
          return disable_locked(db, disable_one, sub_admin_id, name, read.ids.at(name), left);
        },
        SUB_ADMIN_FILE_CHUNK, SUB_ADMIN_REENABLE_CONCURRENCY);
    disabled += read.still.size() - failed_names.size();
    failed += failed_names.size();
  }
  disabled -= left.load();
  if (!admin_name || (disabled == 0 && failed == 0)) return;
  try {
    db::UnitOfWork uow(db);
    core::log_sub_admin_action(uow, *admin_name, "DISABLE_USERS",
                               "Disabled " + std::to_string(disabled) + " user(s) in background (" +
                                   std::to_string(failed) + " failed).");
  } catch (const std::exception& e) {
    log::error("SubAdminDisable: could not write summary log: {}", e.what());
  }
}

SubAdminDisableBody sub_admin_disable_body(db::Database& db, httpclient::Client& node_session) {
  return [&db, &node_session](int64_t sub_admin_id, const std::vector<std::string>& usernames) {
    disable_sub_admin_users_worker(
        db,
        [&db, &node_session](const std::string& username) {
          return disable_user_completely(db, node_session, username);
        },
        sub_admin_id, usernames);
  };
}

}  // namespace tarvo::users
