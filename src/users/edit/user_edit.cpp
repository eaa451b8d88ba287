#include "users/edit/user_edit.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/rules/rows.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "users/edit/steps.hpp"
#include "users/enable.hpp"

namespace tarvo::users {
namespace {

std::atomic<int> g_reprovisions_in_flight{0};

exec::KeyLocks& edit_locks() {
  static exec::KeyLocks locks;
  return locks;
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? pytext::strip(*text) : std::string();
}

// The row as the database holds it now that no other edit of the user runs.
void read_again(EditRun& run) {
  if (run.uow.in_transaction()) run.uow.commit();
  std::optional<core::User> row = core::users().get(run.uow, run.user.id);
  if (!row) throw std::runtime_error("User " + run.user.username + " no longer exists");
  run.user = *row;
  run.stored = *row;
}

// Switches the owner does not allow are turned off where the caller sent them.
void apply_permission_gate(EditRun& run) {
  if (!run.sub_admin) return;
  const core::SubAdmin& owner = *run.sub_admin;
  const std::pair<bool, const char*> gates[] = {{owner.allow_openvpn, "enable_openvpn"},
                                                {owner.allow_l2tp, "enable_l2tp"},
                                                {owner.allow_cisco, "enable_cisco"},
                                                {owner.allow_wg1, "enable_wg1"},
                                                {owner.allow_singbox, "enable_singbox"}};
  for (const auto& [allowed, key] : gates) {
    if (!allowed && run.has(key)) run.data[key] = false;
  }
}

void take_snapshot(EditRun& run) {
  run.old_raw = trimmed(run.user.allowed_nodes);
  run.old_wg_public_key = trimmed(run.user.wg1_public_key);
  run.old_wg_ip = trimmed(run.user.wg1_ip);
  run.changes = ChangeRecord{};
}

void write_audit_entry(EditRun& run) {
  const ChangeRecord& changes = run.changes;
  if (!changes.has_any_change || changes.changes_log.empty()) return;
  std::string details;
  for (const std::string& text : changes.changes_log) {
    details += (details.empty() ? "" : "; ") + text;
  }
  core::UserActionValues values;
  if (!changes.old_values_log.empty()) values.old_value = pyjson::dumps(changes.old_values_log);
  if (!changes.new_values_log.empty()) values.new_value = pyjson::dumps(changes.new_values_log);
  // Reads of the later steps end first: the writer takes the write lock for itself.
  if (run.uow.in_transaction()) run.uow.commit();
  core::log_user_action(run.uow, run.services.request, run.user.username, "UPDATE", details,
                        values);
}

// The re-provisioning on a thread of its own; the edit does not wait for it. It waits for this
// edit's lock and reads the row again there: a switch-off that follows the edit stands.
void start_reprovisioning(const EditServices& services, const core::User& user) {
  std::string username = user.username;
  try {
    exec::run_detached(
        g_reprovisions_in_flight,
        [&db = services.db, &node_session = services.node_session, live = services.live, username] {
          reprovision_user(db, node_session, live, username);
        });
  } catch (const std::exception& e) {
    log::error("_update_user_logic: failed to spawn enable_user re-provision for {}: {}",
               log::shown(username), e.what());
  }
}

EditResult early_exit(const EditRun& run, std::string message) {
  return {.ok = false, .message = std::move(message), .user = run.user};
}

EditResult run_edit(EditRun& run) {
  run.started = timeutil::now();
  read_again(run);
  run.sub_admin = core::sub_admin_of(run.uow, run.user.sub_admin_id);
  apply_permission_gate(run);
  take_snapshot(run);

  if (auto message = edit_limits_and_notes(run)) return early_exit(run, *message);
  if (auto message = edit_activation(run)) return early_exit(run, *message);
  edit_allowed_nodes(run);
  // What the operator typed, by the columns' rules (the creation's and the restore's), before any
  // step stores a part of the edit.
  if (auto refused = rules::changed_refusal(core::users(), run.user, run.stored)) {
    return early_exit(run, refused->message);
  }
  if (auto message = edit_l2tp(run)) return early_exit(run, *message);
  if (auto message = edit_cisco(run)) return early_exit(run, *message);
  if (auto message = edit_wg1(run)) return early_exit(run, *message);
  edit_wg_instances(run);
  edit_singbox(run);
  edit_openvpn(run);
  if (auto refused = rules::changed_refusal(core::users(), run.user, run.stored)) {
    return early_exit(run, refused->message);
  }
  edit_status_and_store(run);
  apply_staged_traffic_reset(run);

  if (auto message = apply_locally(run)) return early_exit(run, *message);
  remove_locally(run);
  propagate_to_nodes(run);

  write_audit_entry(run);
  if (run.just_auto_enabled_from_disabled) start_reprovisioning(run.services, run.user);
  if (!run.failures.empty()) {
    return {.ok = true,
            .message = outcome_text("User updated", run.failures),
            .user = run.user,
            .warnings = run.failures};
  }
  return {.ok = true, .message = USER_UPDATED_MESSAGE, .user = run.user};
}

// The edit under the user's edit lock (taken here when `take_lock`), any error rolled back and
// answered as the result.
EditResult guarded_edit(const EditServices& services, db::UnitOfWork& uow, core::User& user,
                        pyjson::Json& data, bool is_api_call, bool take_lock) {
  const std::string username = user.username;
  try {
    std::optional<exec::KeyLocks::Guard> guard;
    if (take_lock) guard.emplace(lock_user_edit(user.id));
    EditRun run(services, uow, user, data, is_api_call);
    return run_edit(run);
  } catch (const std::exception& e) {
    try {
      uow.rollback();
    } catch (const std::exception& again) {
      log::error("Error updating user {}: rollback failed: {}", log::shown(username), again.what());
    }
    log::write_exception(
        log::Level::error,
        "Error updating user " + log::shown(username) + ": " + std::string(e.what()), e);
    return {.ok = false, .message = "Error: " + db::shown_error_text(e), .user = std::nullopt};
  }
}

}  // namespace

exec::KeyLocks::Guard lock_user_edit(int64_t user_id) {
  return edit_locks().lock(std::to_string(user_id));
}

int edit_reprovisions_in_flight() {
  return g_reprovisions_in_flight.load();
}

EditResult update_user_logic(const EditServices& services, db::UnitOfWork& uow, core::User& user,
                             pyjson::Json& data, bool is_api_call) {
  return guarded_edit(services, uow, user, data, is_api_call, true);
}

EditResult update_user_logic_locked(const EditServices& services, db::UnitOfWork& uow,
                                    core::User& user, pyjson::Json& data, bool is_api_call) {
  return guarded_edit(services, uow, user, data, is_api_call, false);
}

}  // namespace tarvo::users
