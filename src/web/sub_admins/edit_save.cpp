// The last stage of a posted sub-admin edit: the record and the users' cleared protocol
// switches saved together, the node side of each revocation started, the log entries written,
// the status carried over to the users, and the own ports' forwards moved.
//
// No write transaction is open while another session commits: the first save ends before the
// revocation threads, the log entries and the users' disables (each in a unit of work of its
// own) run, and the second save writes only the disable reasons afterwards, so the disables'
// own columns stay as they left them.
#include <exception>

#include "base/log.hpp"
#include "core/panel_paths.hpp"
#include "core/sub_admin_log.hpp"
#include "db/model.hpp"
#include "users/disable.hpp"
#include "users/protocol_revocation.hpp"
#include "users/sub_admins/reenable_worker.hpp"
#include "users/sub_admins/workers.hpp"
#include "web/settings/port_forwards.hpp"
#include "web/sub_admins/edit_steps.hpp"
#include "web/sub_admins/form_fields.hpp"
#include "web/sub_admins/switch_off.hpp"

namespace tarvo::web {
namespace {

void first_save(db::Database& db, SubAdminFormEdit& edit) {
  db::UnitOfWork uow(db);
  uow.begin_write();
  core::sub_admins().update_changed(uow, edit.record, edit.before);
  for (const ProtocolRevocation& revocation : edit.revocations)
    db::execute(uow,
                "UPDATE \"user\" SET " + revocation.user_switch +
                    " = :off WHERE sub_admin_id = :s "
                    "AND " +
                    revocation.user_switch + " = :on",
                {{"off", false}, {"s", edit.record.id}, {"on", true}});
  uow.commit();
}

// The account's users that its switch-off takes off, each disabled again.
std::vector<SwitchedOffUser> disable_users(const UserCreationServices& services,
                                           int64_t sub_admin_id) {
  db::Database& db = services.panel.db();
  std::vector<SwitchedOffUser> marked = users_to_switch_off(db, sub_admin_id);
  for (const SwitchedOffUser& user : marked)
    users::disable_user_completely(db, services.node_session, user.username);
  return marked;
}

void second_save(db::Database& db, const std::vector<SwitchedOffUser>& marked) {
  if (marked.empty()) return;
  db::UnitOfWork uow(db);
  uow.begin_write();
  mark_switched_off(uow, marked);
  uow.commit();
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : ", ") + text;
  return out;
}

}  // namespace

http::Response save_sub_admin_form(http::Request& request, const UserCreationServices& services,
                                   SubAdminFormEdit& edit) {
  db::Database& db = services.panel.db();
  const core::SubAdmin& s = edit.record;
  first_save(db, edit);
  for (ProtocolRevocation& revocation : edit.revocations) {
    const size_t count = revocation.usernames.size();
    users::start_protocol_revocation_sync(db, services.node_session,
                                          std::move(revocation.usernames), revocation.protocol);
    log::info("Disabled {} for {} users of sub-admin {} and queued sync to nodes.",
              revocation.user_switch, count, log::shown(s.username));
  }

  {
    db::UnitOfWork uow(db);
    for (const auto& [action, details] : edit.pending_logs)
      core::log_sub_admin_action(uow, s.username, action, details);
  }
  std::vector<SwitchedOffUser> marked;
  if (s.is_active) {
    users::schedule_sub_admin_reenable(
        s.id, users::sub_admin_reenable_body(db, services.node_session, services.live));
  } else {
    marked = disable_users(services, s.id);
  }
  second_save(db, marked);
  if (!edit.changes_made.empty()) {
    db::UnitOfWork uow(db);
    core::log_sub_admin_action(uow, s.username, "UPDATE",
                               "General updates: " + joined(edit.changes_made) + ".");
  }

  try {
    move_sub_admin_port_forwards(db, {edit.old_sub_port, edit.new_sub_port},
                                 {edit.old_panel_port, edit.new_panel_port});
  } catch (const std::exception& e) {
    log::error("Failed to update iptables for sub-admin: {}", e.what());
  }
  return form_stored(request, "Sub-admin updated successfully.",
                     core::panel_url("sub_admins_management"));
}

}  // namespace tarvo::web
