/*
 * Handles the two buttons of a sub-admin's card, each ending in one flashed message and a
 * redirect. Deletion is passed on whole to delete_sub_admin_and_users(). The reset changes the row
 * in a single write, and only after its commit starts the background re-enabling and writes the
 * audit entry.
 */
#include "web/sub_admins/card_forms.hpp"

#include <exception>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "core/panel_paths.hpp"
#include "core/sub_admin_log.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "http/session.hpp"
#include "users/display_filters.hpp"
#include "users/sub_admins/reenable_worker.hpp"
#include "users/sub_admins/rules.hpp"
#include "users/sub_admins/workers.hpp"
#include "web/sub_admins/deletion.hpp"

namespace tarvo::web {
namespace {

http::Response back(http::Request& request, const std::string& message, const char* category) {
  http::flash(request, message, category);
  return http::Response::redirect(core::panel_url("sub_admins_management"));
}

}  // namespace

http::Response delete_sub_admin_route(http::Request& request,
                                      const UserCreationServices& services) {
  // Failures arrive as ok == false with a message ready to show, so no exception handling is
  // needed around this call for them.
  const auto [ok, message] = delete_sub_admin_and_users(services.panel.db(), services.node_session,
                                                        request.view_args.int_arg("sub_admin_id"));
  return back(request, message, ok ? "success" : "error");
}

http::Response reset_sub_admin_usage(http::Request& request, const UserCreationServices& services) {
  db::Database& db = services.panel.db();
  const int64_t id = request.view_args.int_arg("sub_admin_id");
  db::UnitOfWork uow(db);
  std::optional<core::SubAdmin> found = core::sub_admins().get(uow, id);
  if (!found) return back(request, "Sub-admin not found.", "error");
  uow.release();
  core::SubAdmin s = *found;
  log::info("Incremental Reset: Starting for Sub-Admin '{}'...", log::shown(s.username));
  try {
    const core::SubAdmin before = s;
    // Taken before the counter is cleared, because the audit entry further down reports it; a null
    // counter is reported as 0.
    const int64_t old_usage = s.total_data_used_bytes.value_or(0);
    s.total_data_used_bytes = 0;
    const bool credit = s.allocation_mode == "credit";
    int64_t count = 0;
    std::string message = "Usage statistics reset for '" + s.username + "'.";
    uow.begin_write();
    if (!credit) {
      s.quota_exceeded = false;
      // Switches on but never off: an account past its expiry keeps the state it had. With no
      // expiry date, the account is switched on.
      if (!s.expiry_date || *s.expiry_date > timeutil::now_local()) s.is_active = true;
      // Counted before the worker is scheduled, so the message gives the number waiting, not what
      // is left after some were already handled.
      if (s.is_active) count = users::sub_admin_pending_reenable_count(uow, id);
      message = "Quota reset for '" + s.username + "'. " + std::to_string(count) +
                " users are being re-activated.";
    }
    core::sub_admins().update_changed(uow, s, before);
    uow.commit();
    // Scheduled after the commit, so the worker starts with the cleared counter and the new flags
    // already stored.
    if (s.is_active && !credit) {
      users::schedule_sub_admin_reenable(
          id, users::sub_admin_reenable_body(db, services.node_session, services.live));
    }
    core::log_sub_admin_action(uow, s.username, "RESET_TRAFFIC",
                               "Reset total traffic usage via Panel. Previous usage was " +
                                   users::format_bytes(static_cast<double>(old_usage)) + ".");
    return back(request, message, "success");
  } catch (const std::exception& e) {
    // When the audit step throws, the reset is already committed: the admin sees an error, yet the
    // counter stays 0 and the scheduled work goes on.
    uow.rollback();
    log::error("Error resetting sub-admin usage: {}", e.what());
    return back(request, std::string("Error: ") + db::shown_error_text(e), "error");
  }
}

}  // namespace tarvo::web
