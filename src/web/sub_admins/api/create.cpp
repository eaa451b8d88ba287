/*
 * Turns a posted JSON body into one stored sub-admin row. The key, the body's shape, the name, the
 * panel path, both ports and the quota are settled first, each with an early reply of its own.
 * new_row then reads the remaining fields inside the try block that turns a FieldError into a
 * field reply. The row is committed before the log line and the port forwards, so both follow a
 * row that already exists. The answer is built from the row read back, not from the body.
 */
#include "web/sub_admins/api/create.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "core/panel_paths.hpp"
#include "core/rules/rows.hpp"
#include "core/sub_admin_log.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "web/request/field_error.hpp"
#include "web/request/field_kinds.hpp"
#include "web/request/json_body.hpp"
#include "web/request/object_api_body.hpp"
#include "web/request/reply.hpp"
#include "web/settings/port_forwards.hpp"
#include "web/sub_admins/body.hpp"
#include "web/sub_admins/record.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// A port of the body, settled: nothing when it counts as false, else the number once
// is_port_available took it; the refusal otherwise.
struct PortReading {
  std::optional<int64_t> port;
  std::optional<http::Response> refusal;
};

// The status tells the two refusals apart: 400 for a value that is no whole number, 409 for a
// number that is_port_available turns down. The caller must test refusal before it uses port,
// because an empty port alone also means that none was asked for.
PortReading read_port(db::Database& db, const Json& value, const char* invalid,
                      const char* prefix) {
  if (!pytext::truthy(value)) return {};
  std::optional<int64_t> port = whole_number_of(value);
  if (!port) return {std::nullopt, reply(false, invalid, 400)};
  auto [ok, why] = is_port_available(db, *port);
  if (!ok) return {std::nullopt, reply(false, prefix + why.value_or(""), 409)};
  return {port, std::nullopt};
}

// A missing key means allowed, so a body that names no service gets all of them. A key that is
// present goes to switch_field whatever its value.
bool flag_or_true(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() || switch_field(*it, key);
}

// The fallback covers only a missing key. A key whose value column_text_field reads as nothing is
// refused, unlike notes, which may stay empty.
std::string required_text(const Json& body, const char* key, const char* fallback) {
  auto it = body.find(key);
  if (it == body.end()) return fallback;
  std::optional<std::string> text = column_text_field(*it, key);
  if (!text) refuse_field(key, "text");
  return *text;
}

// The first refusal ends the build, so the order of the reads decides which field is named when
// several are wrong: a bad expiry_date is reported before a bad currency_unit.
core::SubAdmin new_row(const Json& body, const std::string& username,
                       const std::optional<std::string>& panel_path,
                       std::optional<int64_t> sub_port, std::optional<int64_t> panel_port,
                       std::optional<double> quota) {
  core::SubAdmin row;
  row.username = username;
  const Json& expiry = body_value(body, "expiry_date");
  if (pytext::truthy(expiry)) row.expiry_date = expiry_day_field(expiry);
  for (const char* key : {"allowed_wg_instances", "allowed_singbox_inbounds"})
    check_name_list_field(body_value(body, key), key);
  row.allowed_wg_instances = cleaned_name_list_text(body_value(body, "allowed_wg_instances"), true);
  row.allowed_singbox_inbounds =
      cleaned_name_list_text(body_value(body, "allowed_singbox_inbounds"), false);
  row.password_hash = password_hash_field(body_value(body, "password"));
  auto active = body.find("is_active");
  row.is_active = active == body.end() || column_flag_field(*active, "is_active");
  row.notes = column_text_field(body_value(body, "notes"), "notes");
  row.max_users_limit = users_limit_field(body_value(body, "max_users_limit"));
  row.total_usage_quota_gb = quota;
  row.allowed_servers =
      pyjson::dumps(server_keys_field(body_value(body, "allowed_servers"), "allowed_servers"));
  // Without a port nothing is assigned and the column keeps its default. The edit later reads null
  // and 0 alike as no port of its own.
  if (sub_port) row.subscription_port = static_cast<int>(*sub_port);
  if (panel_port) row.panel_port = static_cast<int>(*panel_port);
  row.panel_path = panel_path;
  row.allocation_mode = required_text(body, "allocation_mode", "standard");
  row.price_per_gb = price_per_gb_field(body_value(body, "price_per_gb"));
  row.wallet_balance = wallet_balance_field(body_value(body, "wallet_balance"));
  row.currency_unit = required_text(body, "currency_unit", "TOMAN");
  row.allow_openvpn = flag_or_true(body, "allow_openvpn");
  row.allow_l2tp = flag_or_true(body, "allow_l2tp");
  row.allow_cisco = flag_or_true(body, "allow_cisco");
  row.allow_wg1 = flag_or_true(body, "allow_wg1");
  row.allow_singbox = flag_or_true(body, "allow_singbox");
  return row;
}

}  // namespace

http::Response api_add_sub_admin(http::Request& request, db::Database& db) {
  if (auto refused = refuse_unless_main_key(request)) return *refused;
  const Json* read = readable_json_body(request);
  if (!read) return reply(false, BODY_NOT_JSON_MESSAGE, 400);
  const Json& raw = *read;
  if (!raw.is_object()) return field_error_reply(FieldError("", BODY_NOT_OBJECT_MESSAGE));
  const Json& body = raw;
  const Json& username_value = body_value(body, "username");
  // A name of blanks alone is no name.
  const bool blank_name = username_value.is_string() &&
                          pytext::strip(username_value.get_ref<const std::string&>()).empty();
  // A truthy name that is not text, such as 42, passes this test and is left to
  // sub_admin_name_field.
  if (!pytext::truthy(username_value) || blank_name ||
      !pytext::truthy(body_value(body, "password")))
    return reply(false, "Username and password are required.", 400);
  std::string username;
  try {
    username = sub_admin_name_field(username_value);
  } catch (const FieldError& e) {
    return field_error_reply(e);
  }
  {
    // The block ends this unit of work before the path and port checks, which are handed the
    // database itself. The lookup uses the name as sub_admin_name_field returned it, which is also
    // the name that gets stored.
    db::UnitOfWork uow(db);
    if (core::sub_admins().first(uow, "WHERE username = :u", {{"u", username}}))
      return reply(false, "A sub-admin with this username already exists.", 409);
  }

  const Json& path_value = body_value(body, "panel_path");
  // Keeps other types away from get_ref below, which throws for a value that is not a string.
  if (!path_value.is_null() && !path_value.is_string())
    return field_error_reply(FieldError("panel_path", "panel_path must be text"));
  std::optional<std::string> panel_path;
  try {
    // Null reaches the validator as nothing, while a text, even an empty one, is passed as a view
    // into the body. The row stores what the validator returns, not the body's own text.
    panel_path = core::validate_sub_admin_panel_path(
        db, path_value.is_null()
                ? std::nullopt
                : std::optional<std::string_view>(path_value.get_ref<const std::string&>()));
  } catch (const core::PanelPathError& e) {
    return reply(false, db::shown_error_text(e), 400);
  }

  PortReading sub = read_port(db, body_value(body, "subscription_port"),
                              "Invalid subscription port", "Subscription Port Error: ");
  if (sub.refusal) return *sub.refusal;
  PortReading panel =
      read_port(db, body_value(body, "panel_port"), "Invalid panel port", "Panel Port Error: ");
  if (panel.refusal) return *panel.refusal;
  // is_port_available looks at one port at a time, so 8443 given for both could pass twice. This
  // comparison catches the clash.
  if (sub.port && panel.port && *sub.port == *panel.port)
    return reply(false, "Subscription and Panel ports cannot be the same.", 400);

  std::optional<double> quota;
  try {
    quota = quota_field(body_value(body, "total_usage_quota_gb"));
  } catch (const FieldError& e) {
    return field_error_reply(e);
  }

  db::UnitOfWork uow(db);
  try {
    core::SubAdmin row = new_row(body, username, panel_path, sub.port, panel.port, quota);
    // The finished row is judged by the column rules before begin_write, so a refusal here has no
    // write to undo.
    if (auto refused = rules::row_refusal(core::sub_admins(), row)) {
      return reply(false, refused->message, 400);
    }
    uow.begin_write();
    core::sub_admins().insert(uow, row);
    uow.commit();
    // The row as stored (the audit line first: its unit of work then begins with a write).
    core::log_sub_admin_action(uow, row.username, "CREATE",
                               "Created sub-admin via API. Mode: " + row.allocation_mode);
    // The row is committed by now, so work that starts from the database rather than from this
    // unit of work can find the new ports.
    forward_new_sub_admin_ports(db, sub.port, panel.port);
    // Relies on insert having filled in row.id.
    const core::SubAdmin created = core::sub_admins().get(uow, row.id).value();
    return http::Response::json(
        {{"success", true},
         {"message", "Sub-admin created successfully and ports configured."},
         {"sub_admin", sub_admin_record(uow, created)}},
        201);
  } catch (const FieldError& e) {
    // A wrong field found while new_row reads the body is the client's error and gets the field
    // reply; other exceptions fall to the handler below and give 500.
    uow.rollback();
    return field_error_reply(e);
  } catch (const std::exception& e) {
    uow.rollback();
    return reply(false, std::string("An error occurred: ") + db::shown_error_text(e), 500);
  }
}

}  // namespace tarvo::web
