// The second stage of a posted sub-admin edit: every posted value carried into the record in a
// fixed order, with the general change texts and the entries of the sub-admin log. Numbers in
// the entries are written as Python prints them (50.0, 1e+16, 5e-05, None).
#include <string_view>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/panel_paths.hpp"
#include "db/model.hpp"
#include "web/request/column_rules.hpp"
#include "web/request/field_error.hpp"
#include "web/request/form_readings.hpp"
#include "web/sub_admins/body.hpp"
#include "web/sub_admins/edit_steps.hpp"
#include "web/sub_admins/form_fields.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// The longest texts the columns hold, by field (the name's is its reading's).
constexpr std::pair<const char*, size_t> COLUMN_LENGTHS[] = {{"allocation_mode", 20},
                                                             {"currency_unit", 10}};

std::string number_or_none(const std::optional<double>& value) {
  return value ? pytext::float_repr(*value) : "None";
}

std::string quota_text(const std::optional<double>& quota) {
  return quota && *quota != 0 ? pytext::float_repr(*quota) : "Unlimited";
}

// Every value posted under `field` as JSON array text, "[]" for none.
std::string list_field(const http::Args& form, const char* field) {
  Json values = Json::array();
  for (const std::string& value : form.values(field)) values.push_back(value);
  return pyjson::dumps(values);
}

const std::string* text_of(const core::SubAdmin& s, std::string_view field) {
  if (field == "allocation_mode") return &s.allocation_mode;
  return &s.currency_unit;
}

constexpr const char* kNameTaken = "A sub-admin with this username already exists.";

// The steps of apply_sub_admin_form_fields(); a refused field throws its FieldError.
void apply_fields(const http::Args& form, db::Database& db, SubAdminFormEdit& edit) {
  core::SubAdmin& s = edit.record;
  // 1. Name, trimmed: none, or one of blanks alone, keeps the name.
  const std::optional<std::string> name = form_sub_admin_name(form);
  if (name && *name != s.username) {
    db::UnitOfWork uow(db);
    if (core::sub_admins().first(uow, "WHERE username = :u", {{"u", *name}}))
      throw FieldError("username", kNameTaken);
    edit.changes_made.push_back("Username changed from " + s.username + " to " + *name);
    s.username = *name;
  }
  // 2. Password.
  if (auto password = form_text(form, "password"); password && !password->empty()) {
    s.password_hash = password_hash_of(Json(*password));
    edit.changes_made.push_back("Password updated");
  }
  // 3. Expiry date, at 00:00 of the day typed.
  {
    const std::optional<std::string> typed = form_text(form, "expiry_date");
    const std::optional<timeutil::DateTime> expiry = form_expiry_day(form);
    if (expiry != s.expiry_date) {
      if (expiry)
        edit.pending_logs.emplace_back("ADD_DATE", "Expiry date changed to " + *typed + ".");
      else
        edit.pending_logs.emplace_back("REMOVE_DATE", "Expiry date removed (Set to Unlimited).");
    }
    s.expiry_date = expiry;
  }
  // 4. Maximum users.
  {
    const std::optional<int> limit = form_users_limit(form);
    if (limit != s.max_users_limit) {
      auto text = [](const std::optional<int>& v) { return v ? std::to_string(*v) : "None"; };
      const char* action = limit.value_or(0) > s.max_users_limit.value_or(0) ? "ADD_USER_LIMIT"
                                                                             : "REDUCE_USER_LIMIT";
      edit.pending_logs.emplace_back(
          action,
          "Max users limit changed from " + text(s.max_users_limit) + " to " + text(limit) + ".");
    }
    s.max_users_limit = limit;
  }
  // 5. Traffic quota.
  {
    const std::optional<double> quota = form_quota(form);
    if (quota != s.total_usage_quota_gb) {
      const char* action =
          quota.value_or(0) > s.total_usage_quota_gb.value_or(0) ? "ADD_TRAFFIC" : "REDUCE_TRAFFIC";
      edit.pending_logs.emplace_back(action, "Traffic quota changed from " +
                                                 quota_text(s.total_usage_quota_gb) + " GB to " +
                                                 quota_text(quota) + " GB.");
    }
    s.total_usage_quota_gb = quota;
  }
  // 6. Notes.
  {
    const std::optional<std::string> notes = form_text(form, "notes");
    if (notes != s.notes) edit.changes_made.push_back("Notes updated");
    s.notes = notes;
  }
  // 7, 8. Ports, path and servers as settled and posted.
  s.subscription_port = edit.new_sub_port ? std::optional<int>(*edit.new_sub_port) : std::nullopt;
  s.panel_port = edit.new_panel_port ? std::optional<int>(*edit.new_panel_port) : std::nullopt;
  s.panel_path = edit.new_panel_path;
  s.allowed_servers = list_field(form, "allowed_servers");
  // 9. Allocation mode.
  {
    const std::string mode = form_text(form, "allocation_mode").value_or("standard");
    if (mode != s.allocation_mode) {
      const bool standard = mode == "standard";
      edit.pending_logs.emplace_back(standard ? "PLAN_STANDARD" : "PLAN_PAY_AS_YOU_GO",
                                     std::string("Allocation mode changed to ") +
                                         (standard ? "Standard" : "Pay As You Go") + ".");
    }
    s.allocation_mode = mode;
  }
  // 10. Currency.
  s.currency_unit = form_text(form, "currency_unit").value_or("TOMAN");
  // 11, 12. Price and wallet in that currency, refused as the API refuses them.
  {
    const double price = form_price_per_gb(form);
    if (s.price_per_gb != price)
      edit.pending_logs.emplace_back(
          "CHANGE_RATE", "Usage rate changed from " + number_or_none(s.price_per_gb) + " to " +
                             pytext::float_repr(price) + " " + s.currency_unit + "/GB.");
    s.price_per_gb = price;
    const double balance = form_wallet_balance(form);
    if (s.wallet_balance != balance)
      edit.pending_logs.emplace_back(
          "CHARGE_WALLET", "Wallet balance changed from " + number_or_none(s.wallet_balance) +
                               " to " + pytext::float_repr(balance) + " " + s.currency_unit + ".");
    s.wallet_balance = balance;
  }
  // 13. Protocol switches (by presence) and the two lists.
  s.allow_openvpn = form.contains("allow_openvpn");
  s.allow_l2tp = form.contains("allow_l2tp");
  s.allow_cisco = form.contains("allow_cisco");
  s.allow_wg1 = form.contains("allow_wg1");
  s.allowed_wg_instances = list_field(form, "allowed_wg_instances");
  s.allow_singbox = form.contains("allow_singbox");
  s.allowed_singbox_inbounds = list_field(form, "allowed_singbox_inbounds");

  // Texts the columns cannot hold are refused here, on both engines alike.
  for (const auto& [field, longest] : COLUMN_LENGTHS)
    check_form_text_length(field, *text_of(s, field), longest);
  // And what the edit changes by the columns' rules, as the REST API and the restore take it.
  refuse_changes_by_column_rules(core::sub_admins(), s, edit.before);
}

}  // namespace

std::optional<http::Response> apply_sub_admin_form_fields(http::Request& request, db::Database& db,
                                                          SubAdminFormEdit& edit) {
  const std::string management = core::panel_url("sub_admins_management");
  const std::string page = edit_sub_admin_url(edit.record.id);
  try {
    apply_fields(request.form(), db, edit);
    return std::nullopt;
  } catch (const FieldError& refused) {
    // A taken name goes back to the list, any other refusal to the page.
    return form_refusal(request, refused,
                        std::string_view(refused.what()) == kNameTaken ? management : page);
  }
}

}  // namespace tarvo::web
