/*
 * Creates a sub-admin from a posted form: reads and checks the fields, stores one row, logs the
 * creation and forwards the ports that were set. A bad field is thrown as a FieldError up to the
 * route, which turns it into a refusal shown beside that field. The readings and checks come
 * before the write begins, so a refusal leaves nothing to undo. Other failures while storing are
 * rolled back and answered with 500. The log text is made from the row read back after the commit,
 * not from the form alone.
 */
#include "web/sub_admins/add_form.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "core/panel_paths.hpp"
#include "core/sub_admin_log.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "web/request/column_rules.hpp"
#include "web/request/form_readings.hpp"
#include "web/settings/port_forwards.hpp"
#include "web/sub_admins/body.hpp"
#include "web/sub_admins/form_fields.hpp"

namespace tarvo::web {
namespace {

// Column lengths the row must fit on both engines (the name's is its reading's).
constexpr std::size_t ALLOCATION_MODE_LENGTH = 20;
constexpr std::size_t CURRENCY_UNIT_LENGTH = 10;

std::string management_url() {
  return core::panel_url("sub_admins_management");
}

// The port check of one set port: a port it refuses is refused beside its field.
void check_port(db::Database& db, std::optional<int64_t> port, const char* field,
                const char* prefix) {
  // No port and port 0 both mean "not set", so neither is checked for availability.
  if (!port || *port == 0) return;
  auto [ok, why] = is_port_available(db, *port);
  if (!ok) throw FieldError(field, prefix + why.value_or("None"));
}

// The posted values the record and the log text are made from.
struct Posted {
  // Holds the values needed in more than one step: the checks, the row and the log text. Whatever
  // just the row needs is read directly in new_row.
  std::string username;
  std::string password;
  std::optional<std::string> panel_path;
  std::optional<double> quota;
  std::optional<int64_t> sub_port;
  std::optional<int64_t> panel_port;
  std::string allocation_mode;
  std::string currency_unit;
};

// The readings in here can still refuse a field by throwing, so this has to run before the write
// transaction is begun.
core::SubAdmin new_row(const http::Args& form, const Posted& posted) {
  core::SubAdmin row;
  row.expiry_date = form_expiry_day(form);
  row.price_per_gb = form_price_per_gb(form);
  row.wallet_balance = form_wallet_balance(form);
  check_form_text_length("allocation_mode", posted.allocation_mode, ALLOCATION_MODE_LENGTH);
  check_form_text_length("currency_unit", posted.currency_unit, CURRENCY_UNIT_LENGTH);
  row.username = posted.username;
  // The row receives just the hash; the plain password stays in `posted` and is not used for the
  // log text.
  row.password_hash = crypto::generate_password_hash(posted.password);
  row.total_usage_quota_gb = posted.quota;
  row.max_users_limit = form_users_limit(form);
  // Without a posted port the row keeps its default. A posted 0 is stored as 0, although it is
  // treated as unset for checking and forwarding.
  if (posted.sub_port) row.subscription_port = static_cast<int>(*posted.sub_port);
  if (posted.panel_port) row.panel_port = static_cast<int>(*posted.panel_port);
  row.panel_path = posted.panel_path;
  row.notes = form_text(form, "notes");
  // Browsers send a checkbox only when it is ticked, so the presence of the name is the answer and
  // its value is not looked at. The allow_ switches below are read the same way.
  row.is_active = form.contains("is_active");
  row.allowed_servers = form_list_text(form, "allowed_servers");
  row.allocation_mode = posted.allocation_mode;
  row.currency_unit = posted.currency_unit;
  row.allow_openvpn = form.contains("allow_openvpn");
  row.allow_l2tp = form.contains("allow_l2tp");
  row.allow_cisco = form.contains("allow_cisco");
  row.allow_wg1 = form.contains("allow_wg1");
  row.allowed_wg_instances = form_list_text(form, "allowed_wg_instances");
  row.allow_singbox = form.contains("allow_singbox");
  row.allowed_singbox_inbounds = form_list_text(form, "allowed_singbox_inbounds");
  return row;
}

// Python's str.capitalize(): the first character upper case, the rest lower case.
std::string capitalized(const std::string& text) {
  const std::string first = pytext::head(text, 1);
  // size() counts bytes, so the rest begins right after the first character even when that takes
  // several bytes. Empty text stays empty, and "credit" becomes "Credit".
  return pytext::upper(first) + pytext::lower(std::string_view(text).substr(first.size()));
}

// The CREATE entry's text from the posted name and mode and the stored row.
std::string creation_details(const Posted& posted, const core::SubAdmin& stored) {
  std::string text = "Created new sub-admin '" + posted.username +
                     "'. Mode: " + capitalized(posted.allocation_mode) + ".";
  // Credit mode reports money and returns here; other modes report traffic. A stored balance of 50
  // in TOMAN ends the text with "Initial Balance: 50.0 TOMAN."
  if (posted.allocation_mode == "credit") {
    const std::string balance =
        stored.wallet_balance ? pytext::float_repr(*stored.wallet_balance) : "None";
    return text + " Initial Balance: " + balance + " " + stored.currency_unit + ".";
  }
  const std::optional<double>& quota = stored.total_usage_quota_gb;
  // Null and 0 both stand for no limit, so either gives "Traffic Limit: Unlimited GB." and a quota
  // of 20 gives "20.0 GB."
  const std::string limit = quota && *quota != 0 ? pytext::float_repr(*quota) : "Unlimited";
  return text + " Traffic Limit: " + limit + " GB.";
}

// The post read and stored; a refused field throws its FieldError, before anything is stored.
http::Response add_sub_admin(http::Request& request, db::Database& db) {
  const http::Args& form = request.form();
  Posted posted;
  const std::optional<std::string> name = form_sub_admin_name(form);
  posted.password = form.value("password");
  // One message covers both fields, placed beside the name when that is missing, even if the
  // password is missing too.
  if (!name || posted.password.empty())
    throw FieldError(name ? "password" : "username", "Username and password are required.");
  posted.username = *name;
  {
    // Not caught: a database failure here is the generic server error.
    db::UnitOfWork uow(db);
    // The lookup has its own unit of work in its own block, which ends before the checks that
    // follow use the database.
    if (core::sub_admins().first(uow, "WHERE username = :u", {{"u", posted.username}}))
      throw FieldError("username", "A sub-admin with this username already exists.");
  }
  try {
    // Kept in a named variable because the validation is given a view into this text, which has to
    // stay alive during the call.
    const std::optional<std::string> path = form_text(form, "panel_path");
    posted.panel_path = core::validate_sub_admin_panel_path(
        db, path ? std::optional<std::string_view>(*path) : std::nullopt);
  } catch (const core::PanelPathError& e) {
    // Translated into a FieldError so that the refusal appears beside the path field.
    throw FieldError("panel_path", db::shown_error_text(e));
  }
  posted.quota = form_quota(form);
  posted.allocation_mode = form_text(form, "allocation_mode").value_or("standard");
  posted.currency_unit = form_text(form, "currency_unit").value_or("TOMAN");
  posted.sub_port = form_port(form, "subscription_port");
  posted.panel_port = form_port(form, "panel_port");
  // The subscription port is checked first, so when both are unavailable the refusal names that
  // one.
  check_port(db, posted.sub_port, "subscription_port", "Error on Subscription Port: ");
  check_port(db, posted.panel_port, "panel_port", "Error on Panel Port: ");
  // Zero counts as unset here too, so two ports posted as 0 are not refused as being the same.
  const bool sub_set = posted.sub_port && *posted.sub_port != 0;
  const bool panel_set = posted.panel_port && *posted.panel_port != 0;
  if (sub_set && panel_set && *posted.sub_port == *posted.panel_port)
    throw FieldError("panel_port", "Subscription Port and Panel Port cannot be the same.");

  // Declared outside the try block so that both handlers below can roll it back.
  db::UnitOfWork uow(db);
  try {
    core::SubAdmin row = new_row(form, posted);
    // Runs while no write has begun, so the row is tested against the column rules before the
    // insert.
    refuse_by_column_rules(core::sub_admins(), row);
    uow.begin_write();
    core::sub_admins().insert(uow, row);
    uow.commit();
    // Read back by the id the insert gave the row, so the log shows the stored values, including
    // those the form did not supply.
    const core::SubAdmin stored = core::sub_admins().get(uow, row.id).value();
    uow.release();
    core::log_sub_admin_action(uow, stored.username, "CREATE", creation_details(posted, stored));
    // A port posted as 0 is passed on as absent, so just real ports are forwarded, and not before
    // the row has been committed.
    forward_new_sub_admin_ports(db, sub_set ? posted.sub_port : std::nullopt,
                                panel_set ? posted.panel_port : std::nullopt);
    return form_stored(request, "Sub-admin created successfully.", management_url());
  } catch (const FieldError&) {
    // This handler stands before the general one so that a refused field is passed on to the route
    // and not answered as a 500.
    uow.rollback();
    throw;
  } catch (const std::exception& e) {
    uow.rollback();
    return form_refusal(request, "", std::string("An error occurred: ") + db::shown_error_text(e),
                        management_url(), 500);
  }
}

}  // namespace

http::Response add_sub_admin_route(http::Request& request, db::Database& db) {
  try {
    // Catches refused fields and nothing else; other exceptions, such as a database failure in the
    // name lookup, go on to the caller.
    return add_sub_admin(request, db);
  } catch (const FieldError& refused) {
    return form_refusal(request, refused, management_url());
  }
}

}  // namespace tarvo::web
