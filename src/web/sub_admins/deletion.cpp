/*
 * Deletes a sub-admin together with its users and the rows tied to them. Work outside the database
 * comes first: port forwards, disabling the users, certificate revocation and client profiles, all
 * of which need names and ports read from rows that still exist. The row changes then share one
 * write, made permanent by the commit of the audit entry, and the sub-admin's own row goes last in
 * a second write. A rollback covers only the rows, not the earlier steps.
 */
#include "web/sub_admins/deletion.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/log.hpp"
#include "core/model/users.hpp"
#include "core/panel_unit.hpp"
#include "core/sub_admin_log.hpp"
#include "db/error_text.hpp"
#include "router/apply.hpp"
#include "users/cert_batch_revoke.hpp"
#include "users/crl_push.hpp"
#include "web/settings/port_forwards.hpp"
#include "web/sub_admins/user_removal.hpp"

namespace tarvo::web {
namespace {

// Values bound in one IN (...) list at most.
constexpr std::size_t kIdsPerStatement = 500;

inline constexpr const char* AUDIT_DETAILS = "Sub-admin and all associated users deleted.";

// Both null and 0 mean that the sub-admin has no port of its own.
bool holds_port(const std::optional<int>& port) {
  return port && *port != 0;
}

// The forwards of the sub-admin's own ports, then the router's rebuild when it had one. Never
// fails the deletion: an error stops these steps and is logged.
void clear_port_forwards(db::Database& db, const core::SubAdmin& sub_admin) {
  try {
    const std::string panel_port = std::to_string(core::effective_panel_port());
    if (holds_port(sub_admin.subscription_port)) {
      manage_single_port_forward(db, "delete", std::to_string(*sub_admin.subscription_port),
                                 panel_port);
    }
    if (holds_port(sub_admin.panel_port)) {
      manage_single_port_forward(db, "delete", std::to_string(*sub_admin.panel_port), panel_port);
    }
    // One rebuild after both removals, and none when neither port was set.
    if (holds_port(sub_admin.subscription_port) || holds_port(sub_admin.panel_port)) {
      router::routing_apply_and_reload(db);
    }
  } catch (const std::exception& e) {
    log::error("Error clearing iptables for sub-admin deletion: {}", e.what());
  }
}

// `run` with the IN-list placeholders and parameters of each slice of the values in turn.
template <class T>
void in_slices(const std::vector<T>& values,
               const std::function<void(const std::string& list, const db::Params&)>& run) {
  // 1200 values make three runs: 0 to 499, 500 to 999 and 1000 to 1199. An empty vector makes
  // none, so no statement with an empty list is sent.
  for (std::size_t first = 0; first < values.size(); first += kIdsPerStatement) {
    const std::vector<T> slice(values.begin() + first,
                               values.begin() + std::min(values.size(), first + kIdsPerStatement));
    // New for each slice, so a shorter last slice does not carry parameters of the one before.
    db::Params params;
    const std::string list = db::in_list("v", slice, params);
    run(list, params);
  }
}

// `sql_head` + "(<list>)", a statement per slice of the values.
template <class T>
void execute_in_slices(db::UnitOfWork& uow, const std::string& sql_head,
                       const std::vector<T>& values) {
  // The head must end in "IN ", as only the bracketed list is added. The slices run in the
  // caller's unit of work and so are committed or rolled back together.
  in_slices<T>(values, [&](const std::string& list, const db::Params& params) {
    db::execute(uow, sql_head + "(" + list + ")", params);
  });
}

// The ids of the tickets opened under any of the names.
std::vector<int64_t> ticket_ids_of(db::UnitOfWork& uow, const std::vector<std::string>& names) {
  std::vector<int64_t> ids;
  in_slices<std::string>(names, [&](const std::string& list, const db::Params& params) {
    for (const db::Row& row :
         db::query(uow, "SELECT id FROM tickets WHERE username IN (" + list + ")", params)) {
      ids.push_back(*row.integer("id"));
    }
  });
  return ids;
}

// Every row change of the deletion up to the audit row, uncommitted.
void delete_owned_rows(db::UnitOfWork& uow, const core::SubAdmin& sub_admin,
                       const std::vector<core::User>& users) {
  const db::Params owner = {{"owner", sub_admin.id}};
  std::vector<int64_t> user_ids;
  std::vector<std::string> usernames;
  for (const core::User& user : users) {
    user_ids.push_back(user.id);
    usernames.push_back(user.username);
  }
  if (!users.empty()) {
    // Rows that point at a user by id go before the user rows themselves.
    execute_in_slices(uow, "DELETE FROM user_hwid WHERE user_id IN ", user_ids);
    execute_in_slices(uow, "DELETE FROM \"user\" WHERE id IN ", user_ids);
  }
  // RETURNING id gives one row per deleted record, so the size of the result is the number
  // deleted.
  const std::size_t logs =
      db::query(uow, "DELETE FROM user_logs WHERE sub_admin_id = :owner RETURNING id", owner)
          .size();
  if (logs > 0) log::info("Deleted {} user_logs records", logs);
  if (!users.empty()) {
    // Replies carry only the ticket's id, so the ids are collected before either table is touched,
    // and the replies are deleted ahead of their tickets.
    const std::vector<int64_t> tickets = ticket_ids_of(uow, usernames);
    if (!tickets.empty()) {
      execute_in_slices(uow, "DELETE FROM ticket_replies WHERE ticket_id IN ", tickets);
      execute_in_slices(uow, "DELETE FROM tickets WHERE id IN ", tickets);
    }
  }
  // Matched by name, not id. It has to run before the caller writes its audit entry under that
  // same name, or it could sweep that entry away too.
  db::execute(uow, "DELETE FROM sub_admin_logs WHERE sub_admin_username = :name",
              {{"name", sub_admin.username}});
  db::execute(uow, "DELETE FROM sub_admin_api_key WHERE sub_admin_id = :owner", owner);
  // Tickets still linked to the sub-admin here were not opened under its users' names; they are
  // kept and only lose the link.
  db::execute(uow, "UPDATE tickets SET sub_admin_id = NULL WHERE sub_admin_id = :owner", owner);
  db::execute(uow, "DELETE FROM ssl_domain WHERE sub_admin_id = :owner", owner);
  db::execute(uow, "DELETE FROM sub_admin_daily_usage WHERE sub_admin_id = :owner", owner);
}

}  // namespace

std::pair<bool, std::string> delete_sub_admin_and_users(db::Database& db,
                                                        httpclient::Client& node_session,
                                                        int64_t sub_admin_id) {
  try {
    std::optional<core::SubAdmin> sub_admin;
    {
      // The block ends this unit of work before the port and router steps begin; the copied row is
      // all they need.
      db::UnitOfWork uow(db);
      sub_admin = core::sub_admins().get(uow, sub_admin_id);
    }
    if (!sub_admin) return {false, "Sub-admin not found."};
    clear_port_forwards(db, *sub_admin);
    log::info("Initiating full deletion for sub-admin '{}'...", log::shown(sub_admin->username));

    std::vector<core::User> users;
    {
      db::UnitOfWork uow(db);
      // Only the username is asked for, and the id is used as well later on; do not read other
      // members of these users.
      users = core::users().select_columns(
          uow, {"username"}, "WHERE sub_admin_id = :owner ORDER BY id", {{"owner", sub_admin_id}});
    }
    if (!users.empty()) {
      std::vector<std::string> usernames;
      usernames.reserve(users.size());
      for (const core::User& user : users) usernames.push_back(user.username);
      // The order matters: the revocation list is pushed after the certificates are revoked, so
      // that it includes them. The local vector named users does not hide the namespace in the
      // calls below, since a name before :: is looked up only among namespaces, types and
      // templates.
      disable_users_in_parallel(db, node_session, usernames);
      users::batch_revoke_main_server(usernames);
      users::push_revocation_list_after_revoke(db);
      remove_client_profiles(usernames);
    }

    db::UnitOfWork uow(db);
    uow.begin_write();
    delete_owned_rows(uow, *sub_admin, users);
    // The audit row's commit makes the changes above permanent; when it fails they are rolled
    // back with it, and the sub-admin row must stay with them.
    if (!core::log_sub_admin_action(uow, sub_admin->username, "DELETE", AUDIT_DETAILS)) {
      throw std::runtime_error("Audit log write failed; the deletion was rolled back.");
    }
    // The audit entry's commit ended the first write, so the removal needs its own. If it fails,
    // the row is still there for another call, which then finds no users left and skips the steps
    // for them.
    uow.begin_write();
    core::sub_admins().remove(uow, sub_admin_id);
    uow.commit();
    return {true, "Sub-admin '" + sub_admin->username +
                      "' and all associated data deleted successfully (parallel mode)."};
  } catch (const std::exception& e) {
    // Every std::exception from the steps above becomes a false result with a text for the admin,
    // so callers check the flag.
    log::write_exception(log::Level::error, std::string("Error during full deletion: ") + e.what(),
                         e);
    return {false, std::string("An error occurred: ") + db::shown_error_text(e)};
  }
}

}  // namespace tarvo::web
