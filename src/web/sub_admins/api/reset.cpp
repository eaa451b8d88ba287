/*
 * Answers the REST call that clears a sub-admin's counted traffic. The cleared counter is
 * committed first; switching the account on is a second, separate commit, judged on the cleared
 * values. Only an account that ends up active has its users counted and handed to the background
 * worker.
 */
#include "web/sub_admins/api/reset.hpp"

#include <exception>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "core/model/users.hpp"
#include "core/sub_admin_log.hpp"
#include "db/model.hpp"
#include "users/sub_admins/reenable_worker.hpp"
#include "users/sub_admins/rules.hpp"
#include "users/sub_admins/workers.hpp"
#include "web/request/object_api_body.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {

http::Response api_reset_sub_admin_usage(http::Request& request,
                                         const UserCreationServices& services) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  db::Database& db = services.panel.db();
  const int64_t id = request.view_args.int_arg("sub_admin_id");
  db::UnitOfWork uow(db);
  std::optional<core::SubAdmin> found = core::sub_admins().get(uow, id);
  if (!found) return reply(false, "Sub-admin not found.", 404);
  uow.release();
  try {
    core::SubAdmin s = *found;
    const core::SubAdmin before = s;
    s.total_data_used_bytes = 0;
    s.quota_exceeded = false;
    uow.begin_write();
    core::sub_admins().update_changed(uow, s, before);
    uow.commit();
    core::log_sub_admin_action(uow, s.username, "RESET_TRAFFIC", "Usage statistics reset via API.");
    log::info("API: Data usage for sub-admin '{}' has been reset.", log::shown(s.username));
    // Judged after the counter and the flag were cleared: with the old figures, an account
    // switched off for its traffic could still count as over its limits.
    if (s.allocation_mode != "credit" && !s.is_active && users::sub_admin_within_limits(s)) {
      // A fresh baseline: the cleared counter is already stored, so against this copy only
      // is_active differs.
      const core::SubAdmin reset = s;
      s.is_active = true;
      uow.begin_write();
      core::sub_admins().update_changed(uow, s, reset);
      uow.commit();
    }
    // Stays 0 for an account that is still off, and the reply then reports 0 users.
    int64_t pending = 0;
    if (s.is_active) {
      pending = users::sub_admin_pending_reenable_count(uow, id);
      users::schedule_sub_admin_reenable(
          id, users::sub_admin_reenable_body(db, services.node_session, services.live));
    }
    log::info("API: Re-enabling {} users in the background for sub-admin '{}'.", pending,
              log::shown(s.username));
    return reply(true, "Total data usage for '" + s.username + "' has been reset successfully. " +
                           std::to_string(pending) +
                           " user(s) are being re-enabled in the background.");
  } catch (const std::exception& e) {
    // Reaches only a write still open: if the second commit fails, the counter cleared by the
    // first one remains 0.
    uow.rollback();
    log::error("API Error resetting usage for sub-admin {}: {}", id, e.what());
    return reply(false, "An internal server error occurred.", 500);
  }
}

}  // namespace tarvo::web
