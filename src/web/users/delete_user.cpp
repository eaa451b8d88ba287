#include "web/users/delete_user.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "core/model/users.hpp"
#include "core/user_log.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "users/cleanup.hpp"
#include "users/cleanup_names.hpp"
#include "users/edit/user_edit.hpp"
#include "users/main_disconnect.hpp"
#include "users/status_cache.hpp"
#include "web/request/guards.hpp"
#include "web/request/reply.hpp"
#include "web/request/user_scope.hpp"

namespace tarvo::web {
namespace {

// The user's audit lines, in one statement; their number.
std::size_t delete_user_logs(db::UnitOfWork& uow, const std::string& username) {
  return db::query(uow, "DELETE FROM user_logs WHERE username = :u RETURNING id", {{"u", username}})
      .size();
}

}  // namespace

UserDeletion delete_user_and_clean_up(db::Database& db, httpclient::Client& node_session,
                                      const core::User& found,
                                      const std::function<bool(const core::User&)>& may_delete,
                                      const UserDeletionAudit& audit) {
  const std::string& username = found.username;
  // What the user's sessions moved is counted into the row while it is there, its WireGuard
  // peers on the main server to their last byte.
  if (may_delete(found)) users::count_before_deletion({found}, "the deletion of " + username);
  db::UnitOfWork uow(db);
  try {
    exec::KeyLocks::Guard edit_lock = users::lock_user_edit(found.id);
    uow.begin_write();
    // The row as it is once the lock is held: an edit may have run meanwhile, or a deletion.
    std::optional<core::User> user = core::users().get(uow, found.id);
    if (!user || user->username != username) return UserDeletion::not_found;
    if (!may_delete(*user)) return UserDeletion::refused;
    users::UserCleanup job = users::user_cleanup_of(*user);
    // Taken before the removal commits, so that no creation finds the name free while the
    // clean-up of these accounts is still to come.
    users::CleanupNameHold hold(username);

    std::size_t logs = delete_user_logs(uow, username);
    if (logs > 0) {
      log::info("{}Deleted {} user_logs records for user '{}'", audit.log_prefix, logs,
                log::shown(username));
    }
    users::delete_user_tickets(uow, username);
    db::execute(uow, "DELETE FROM user_hwid WHERE user_id = :id", {{"id", user->id}});
    core::add_user_action(uow, audit.viewer, username, "DELETE", audit.details,
                          {.performed_by = audit.performed_by});
    core::users().remove(uow, user->id);
    uow.commit();
    edit_lock.unlock();

    users::erase_user_live_status(username);
    users::start_user_cleanup(db, node_session, std::move(job), std::move(hold));
    return UserDeletion::deleted;
  } catch (const std::exception&) {
    try {
      uow.rollback();
    } catch (const std::exception&) {
    }
    throw;
  }
}

http::Response delete_user(http::Request& request, db::Database& db,
                           httpclient::Client& node_session) {
  const std::string username = request.view_args["username"];
  const core::RequestSession viewer = audit_session(request);
  std::optional<core::User> found;
  {
    db::UnitOfWork lookup(db);
    found = find_user_by_name(lookup, username);
  }
  if (!found) return reply(404, "User not found.");
  if (!may_manage_user(viewer, *found)) return reply(403, "Permission denied.");

  try {
    switch (delete_user_and_clean_up(
        db, node_session, *found,
        [&viewer](const core::User& user) { return may_manage_user(viewer, user); },
        {.viewer = &viewer, .details = "User '" + username + "' deleted"})) {
      case UserDeletion::not_found:
        return reply(404, "User not found.");
      case UserDeletion::refused:
        return reply(403, "Permission denied.");
      case UserDeletion::deleted:
        break;
    }
    return reply(200, "User '" + username + "' deleted.");
  } catch (const std::exception& e) {
    log::error("Failed to delete {}: {}", log::shown(username), e.what());
    return reply(500, db::shown_error_text(e));
  }
}

}  // namespace tarvo::web
