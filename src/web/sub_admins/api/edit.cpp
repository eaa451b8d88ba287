/*
 * Works on two copies of the stored row: settle writes the body's values into one, the other stays
 * as loaded, and the difference between them decides what is checked and written. A refusal comes
 * back either as a response or as a thrown FieldError, and apply makes no change until settle and
 * the column rules have both passed. The ports travel beside the rows as old and new pairs, so
 * that the forwards can be moved after the commit. The public handler loads the row, reads the
 * body and turns exceptions into replies.
 */
#include "web/sub_admins/api/edit.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "core/panel_paths.hpp"
#include "core/rules/rows.hpp"
#include "core/sub_admin_log.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "users/disable.hpp"
#include "users/status.hpp"
#include "users/sub_admins/reenable_worker.hpp"
#include "users/sub_admins/rules.hpp"
#include "users/sub_admins/workers.hpp"
#include "users/value_parsers.hpp"
#include "web/request/field_error.hpp"
#include "web/request/field_kinds.hpp"
#include "web/request/json_body.hpp"
#include "web/request/object_api_body.hpp"
#include "web/request/reply.hpp"
#include "web/settings/port_forwards.hpp"
#include "web/sub_admins/body.hpp"
#include "web/sub_admins/record.hpp"
#include "web/sub_admins/switch_off.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;
using Port = std::optional<int64_t>;  // nothing: no port of its own (null or 0)

// Folds a stored 0 into nothing, so that null and 0 compare as equal when old and new ports are
// matched.
Port own_port(std::optional<int> stored) {
  if (!stored || *stored == 0) return std::nullopt;
  return *stored;
}

// The body's port when it names one, else the stored one: null, "" and 0 are no port; anything
// else must be a whole number (a fraction or a boolean is the client's wrongly typed field).
Port new_port(const Json& body, const char* key, Port stored) {
  // With 8443 stored, a body without the key keeps 8443, null clears it and 9000 replaces it.
  auto it = body.find(key);
  if (it == body.end()) return stored;
  if (it->is_null() || *it == "") return std::nullopt;
  int64_t port = count_field(*it, key, "a port number (1-65535)");
  return port == 0 ? Port() : Port(port);
}

// The main panel's port for the port normalisation; nothing when it cannot be told.
Port main_panel_port_for_revert() {
  // A failed lookup does not stop the edit; the comparisons in settle that need the main port are
  // then skipped.
  try {
    return main_panel_port();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A key present with null counts as named, which is how a body clears a setting such as
// expiry_date.
bool has(const Json& body, const char* key) {
  return body.find(key) != body.end();
}

// A limit that is not set passes. The usage test is strict: with a quota of 10, having used
// exactly 10 * BYTES_PER_GB bytes already refuses the activation.
bool may_activate(const core::SubAdmin& s) {
  const bool quota_ok = !s.total_usage_quota_gb ||
                        static_cast<double>(s.total_data_used_bytes.value_or(0)) <
                            *s.total_usage_quota_gb * static_cast<double>(users::BYTES_PER_GB);
  const bool date_ok = !s.expiry_date || *s.expiry_date > timeutil::now_local();
  return quota_ok && date_ok;
}

// What the edit settled before it writes.
struct Edit {
  // Stays as loaded; the column rules and the update compare the edited row against it.
  core::SubAdmin before;
  core::SubAdmin after;
  Port old_sub{}, old_panel{}, new_sub{}, new_panel{};
  // Set only when an active account is switched off, so sending is_active false for an account
  // that is already off disables nobody again.
  bool deactivate = false;
};

// Steps up to the active switch: the refusal, or nothing with `edit` filled in.
std::optional<http::Response> settle(db::Database& db, const Json& body, Edit& edit) {
  // Values land in edit.after as they are read. A refusal midway leaves it half filled, which does
  // not matter because apply then returns and drops the whole Edit.
  core::SubAdmin& s = edit.after;
  const int64_t id = s.id;
  edit.old_sub = own_port(s.subscription_port);
  edit.old_panel = own_port(s.panel_port);
  Port new_sub = new_port(body, "subscription_port", edit.old_sub);
  Port new_panel = new_port(body, "panel_port", edit.old_panel);

  std::optional<std::string> new_path = s.panel_path;
  if (has(body, "panel_path")) {
    const Json& value = body_value(body, "panel_path");
    // A falsy value that is not text, such as null or false, passes here and reaches the validator
    // as nothing.
    if (pytext::truthy(value) && !value.is_string()) refuse_field("panel_path", "text");
    try {
      new_path = core::validate_sub_admin_panel_path(
          db,
          value.is_string() ? std::optional<std::string_view>(value.get_ref<const std::string&>())
                            : std::nullopt,
          id);
    } catch (const core::PanelPathError& e) {
      return reply(false, db::shown_error_text(e), 400);
    }
  }

  const Port revert = main_panel_port_for_revert();
  // The panel port to compare with is the new own port, else the old one, else the main panel's.
  // With the main panel on 2096, no own panel port and subscription_port 2096 in the body, the
  // subscription port is dropped and stored as null.
  const Port effective = new_panel ? new_panel : edit.old_panel ? edit.old_panel : revert;
  if (new_sub && effective && *new_sub == *effective) new_sub.reset();
  // Must come after effective is computed. With 9000 stored and 2096 sent for both ports, clearing
  // new_panel first would make effective 9000 and let the subscription port keep 2096.
  if (new_panel && revert && *new_panel == *revert) new_panel.reset();
  // Only a port that changes is tested, so a client may send the stored port back without asking
  // for its availability again.
  if (new_sub && new_sub != edit.old_sub) {
    auto [ok, why] = is_port_available(db, *new_sub, id);
    if (!ok) return reply(false, "Subscription Port Error: " + why.value_or(""), 409);
  }
  if (new_panel && new_panel != edit.old_panel) {
    auto [ok, why] = is_port_available(db, *new_panel, id);
    if (!ok) return reply(false, "Panel Port Error: " + why.value_or(""), 409);
  }
  edit.new_sub = new_sub;
  edit.new_panel = new_panel;

  if (has(body, "username")) {
    const std::string name = sub_admin_name_field(body_value(body, "username"));
    // Without this test a body that repeats the current name would find the account's own row and
    // be refused as taken.
    if (name != s.username) {
      db::UnitOfWork uow(db);
      if (core::sub_admins().first(uow, "WHERE username = :u", {{"u", name}}))
        return reply(false, "Username already exists.", 409);
    }
    s.username = name;
  }
  // Tested by truth rather than by presence: an empty or null password keeps the stored hash
  // instead of clearing it.
  if (pytext::truthy(body_value(body, "password")))
    s.password_hash = password_hash_field(body_value(body, "password"));
  if (has(body, "notes")) s.notes = column_text_field(body_value(body, "notes"), "notes");
  if (has(body, "max_users_limit"))
    s.max_users_limit = users_limit_field(body_value(body, "max_users_limit"));
  if (has(body, "total_usage_quota_gb"))
    s.total_usage_quota_gb = quota_field(body_value(body, "total_usage_quota_gb"));
  if (has(body, "expiry_date")) {
    const Json& value = body_value(body, "expiry_date");
    s.expiry_date = pytext::truthy(value) ? std::optional(expiry_day_field(value)) : std::nullopt;
  }
  if (has(body, "allowed_servers"))
    s.allowed_servers =
        pyjson::dumps(server_keys_field(body_value(body, "allowed_servers"), "allowed_servers"));
  // Each key is paired with a pointer to its bool member, so one loop serves all the switches. A
  // further service needs an entry here and a line in the creation's new_row.
  const std::pair<const char*, bool core::SubAdmin::*> switches[] = {
      {"allow_openvpn", &core::SubAdmin::allow_openvpn},
      {"allow_l2tp", &core::SubAdmin::allow_l2tp},
      {"allow_cisco", &core::SubAdmin::allow_cisco},
      {"allow_wg1", &core::SubAdmin::allow_wg1},
      {"allow_singbox", &core::SubAdmin::allow_singbox}};
  for (const auto& [key, member] : switches)
    if (has(body, key)) s.*member = switch_field(body_value(body, key), key);
  for (const char* key : {"allowed_wg_instances", "allowed_singbox_inbounds"})
    if (has(body, key)) check_name_list_field(body_value(body, key), key);
  if (has(body, "allowed_wg_instances"))
    s.allowed_wg_instances = cleaned_name_list_text(body_value(body, "allowed_wg_instances"), true);
  if (has(body, "allowed_singbox_inbounds"))
    s.allowed_singbox_inbounds =
        cleaned_name_list_text(body_value(body, "allowed_singbox_inbounds"), false);
  if (has(body, "allocation_mode")) {
    const Json& value = body_value(body, "allocation_mode");
    // A falsy value resets the mode to its default. value() relies on column_text_field giving a
    // text for any truthy value it accepts.
    s.allocation_mode =
        pytext::truthy(value) ? column_text_field(value, "allocation_mode").value() : "standard";
  }
  if (has(body, "price_per_gb"))
    s.price_per_gb = price_per_gb_field(body_value(body, "price_per_gb"));
  if (has(body, "wallet_balance"))
    s.wallet_balance = wallet_balance_field(body_value(body, "wallet_balance"));
  if (has(body, "currency_unit")) {
    const Json& value = body_value(body, "currency_unit");
    s.currency_unit =
        pytext::truthy(value) ? column_text_field(value, "currency_unit").value() : "TOMAN";
  }
  s.subscription_port = new_sub ? std::optional<int>(static_cast<int>(*new_sub)) : std::nullopt;
  s.panel_port = new_panel ? std::optional<int>(static_cast<int>(*new_panel)) : std::nullopt;
  s.panel_path = new_path;

  // A boolean, or the number 0 or 1; anything else is refused.
  const bool active = has(body, "is_active")
                          ? column_flag_field(body_value(body, "is_active"), "is_active")
                          : s.is_active;
  // Comes after the quota and the expiry date were applied, so may_activate judges the new limits:
  // an account that used 20 GB of a quota of 10 can be activated by a body that also raises the
  // quota to 50.
  if (active != s.is_active) {
    if (active) {
      if (!may_activate(s))
        return reply(false, "Cannot activate: quota exceeded or account expired.", 400);
      s.is_active = true;
      s.quota_exceeded = false;
    } else {
      s.is_active = false;
      // Only noted here, because the column rules in apply can still refuse the edit and no user
      // may be disabled before that.
      edit.deactivate = true;
    }
  }
  // Serves an account that stays active: raising its quota clears the mark without is_active in
  // the body.
  if (s.is_active && s.quota_exceeded && users::sub_admin_within_limits(s))
    s.quota_exceeded = false;
  return std::nullopt;
}

// The forwards of the ports that changed, to the panel's port, then the router rebuilt.
void move_forwards(db::Database& db, const Edit& edit) {
  // The row is already committed at this point, so an exception is kept from turning a saved edit
  // into an error reply.
  try {
    move_sub_admin_port_forwards(db, {edit.old_sub, edit.new_sub},
                                 {edit.old_panel, edit.new_panel});
  } catch (const std::exception& e) {
    log::error("API: Failed to update iptables for sub-admin edit: {}", e.what());
  }
}

http::Response apply(const UserCreationServices& services, const Json& body,
                     const core::SubAdmin& stored) {
  db::Database& db = services.panel.db();
  Edit edit{stored, stored};
  if (auto refusal = settle(db, body, edit)) return *refusal;
  // What the edit changes by the columns' rules, as the forms and the restore take it.
  if (auto refused = rules::changed_refusal(core::sub_admins(), edit.after, edit.before)) {
    return reply(false, refused->message, 400);
  }

  // Kept beyond the loop because mark_switched_off needs the same users inside the write
  // transaction; it stays empty unless the edit switches the account off.
  std::vector<SwitchedOffUser> switched_off;
  if (edit.deactivate) {
    switched_off = users_to_switch_off(db, stored.id);
    for (const SwitchedOffUser& user : switched_off)
      users::disable_user_completely(db, services.node_session, user.username);
  }

  db::UnitOfWork uow(db);
  uow.begin_write();
  core::sub_admins().update_changed(uow, edit.after, edit.before);
  // Shares the transaction with the row, so the account's switch-off and the marks on its users
  // are stored together or not at all.
  mark_switched_off(uow, switched_off);
  uow.commit();
  // Runs for every edit that leaves the account active, even one that changes only the notes, and
  // after the commit so that the new limits are already stored.
  if (edit.after.is_active)
    users::schedule_sub_admin_reenable(
        stored.id, users::sub_admin_reenable_body(db, services.node_session, services.live));
  core::log_sub_admin_action(uow, edit.after.username, "UPDATE",
                             "Sub-admin profile and settings updated via API.");
  move_forwards(db, edit);
  const core::SubAdmin now = core::sub_admins().get(uow, stored.id).value();
  return http::Response::json({{"success", true},
                               {"message", "Sub-admin updated successfully."},
                               {"sub_admin", sub_admin_record(uow, now, std::nullopt, true)}});
}

}  // namespace

http::Response api_edit_sub_admin(http::Request& request, const UserCreationServices& services) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  // The block closes this unit of work before apply disables users and opens its own. The lookup
  // also precedes the body, so an unknown id gives 404 even with unreadable JSON.
  std::optional<core::SubAdmin> stored;
  {
    db::UnitOfWork uow(services.panel.db());
    stored = core::sub_admins().get(uow, request.view_args.int_arg("sub_admin_id"));
  }
  if (!stored) return reply(false, "Sub-admin not found", 404);
  const Json* read = readable_json_body(request);
  if (!read) return reply(false, BODY_NOT_JSON_MESSAGE, 400);
  const Json& raw = *read;
  try {
    // object_or_refuse is called inside the try so that its refusal of a body that is no object
    // gets the same field reply as a wrong field in settle.
    return apply(services, object_or_refuse(raw), *stored);
  } catch (const FieldError& e) {
    return field_error_reply(e);
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error, std::string("Error in api_edit_sub_admin: ") + e.what(),
                         e);
    return reply(false, std::string("An error occurred: ") + db::shown_error_text(e), 500);
  }
}

}  // namespace tarvo::web
