#include "web/users/edit_user.hpp"

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/pyjson_optional.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/safe_names.hpp"
#include "users/edit/user_edit.hpp"
#include "users/status.hpp"
#include "users/status_cache.hpp"
#include "users/value_parsers.hpp"
#include "web/request/guards.hpp"
#include "web/request/user_scope.hpp"
#include "web/users/after_commit.hpp"
#include "web/users/edit_form_data.hpp"
#include "web/users/list/rows.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr const char* kNotFound = "User not found.";
constexpr const char* kNotOwner = "You do not have permission to edit this user.";

http::Response refuse(int status, const std::string& message) {
  return http::Response::json({{"success", false}, {"message", message}}, status);
}

// The first of `fields` posted with a non-empty value; else the last one as posted (null when
// it was not posted).
Json first_filled(const http::Args& form, std::initializer_list<const char*> fields) {
  for (const char* field : fields) {
    if (const std::string* value = form.get(field); value && !value->empty()) return *value;
  }
  const std::string* last = form.get(*(fields.end() - 1));
  return last ? Json(*last) : Json();
}

// A credential switch by presence; switched on with a blank password and none stored, the
// protocol gets a new password.
void credential_switch(Json& data, const http::Args& form, const char* switch_field,
                       const char* password_field, const std::optional<std::string>& stored) {
  bool on = form.contains(switch_field);
  data[switch_field] = on;
  if (!on) return;
  const Json* sent = data.contains(password_field) ? &data[password_field] : nullptr;
  bool blank = !sent || !sent->is_string() || pytext::strip(sent->get<std::string>()).empty();
  if (blank && stored.value_or("").empty()) data[password_field] = core::generate_l2tp_password();
}

}  // namespace

Json edit_form_data(const http::Args& form, const core::User& user) {
  Json data = Json::object();
  for (const auto& [name, value] : form.items()) {
    if (!data.contains(name)) data[name] = value;
  }
  for (const char* field :
       {"selected_nodes", "selected_wg_instances", "selected_singbox_inbounds"}) {
    Json values = Json::array();
    for (const std::string& value : form.values(field)) values.push_back(value);
    data[field] = std::move(values);
  }
  if (const std::string* limit = form.get("edit_data_limit")) data["data_limit"] = *limit;
  if (const std::string* unit = form.get("edit_data_limit_unit")) data["data_limit_unit"] = *unit;

  const std::string* flexible_field = form.get("edit_use_flexible_days");
  bool flexible = flexible_field && *flexible_field == "on";
  data["activation_type"] = flexible ? "flexible_days" : "fixed_date";
  data["edit_use_flexible_days"] = flexible;
  if (flexible) {
    data["pending_activation_days"] =
        first_filled(form, {"pending_activation_days", "edit_pending_activation_days_form",
                            "pending_activation_days_form"});
  } else {
    data["expiry_date_str"] =
        first_filled(form, {"expiry_date", "edit_expiry_date", "expiry_date_str"});
  }

  credential_switch(data, form, "enable_l2tp", "l2tp_password", user.l2tp_password);
  credential_switch(data, form, "enable_cisco", "cisco_password", user.cisco_password);
  for (const char* field : {"enable_wg1", "enable_singbox", "enable_openvpn"}) {
    data[field] = form.contains(field);
  }
  return data;
}

Json updated_user_data(db::UnitOfWork& uow, const core::User& user) {
  std::map<std::string, users::UserLiveStatus> live;
  if (auto entry = users::user_live_status(user.username)) live[user.username] = *entry;
  Json row = user_list_row(user, live, timeutil::now_local());
  // The edit's own flags: the expiry and the state of the row as stored now, the data limit
  // with its unit trimmed and upper-cased.
  row["is_expired"] = users::is_user_expired(uow, user.username);
  row["is_active"] = users::is_user_active(uow, user.username);
  row["is_data_limited"] = users::user_is_data_limited_now(&user);
  row["allowed_nodes"] = allowed_nodes_list(user.allowed_nodes);
  row["l2tp_password"] = pyjson::stored(user.l2tp_password);
  row["cisco_password"] = pyjson::stored(user.cisco_password);
  row["enable_wg1"] = user.enable_wg1;
  row["wg1_ip"] = pyjson::stored(user.wg1_ip);
  row["wg1_public_key"] = pyjson::stored(user.wg1_public_key);
  row["allowed_singbox_inbounds"] = decoded_or_empty_list(user.allowed_singbox_inbounds);
  return row;
}

http::Response edit_user(http::Request& request, const UserCreationServices& services) {
  db::Database& db = services.panel.db();
  core::RequestSession viewer = audit_session(request);
  core::User edited;
  std::string username;
  std::string message;
  std::vector<std::string> warnings;
  {
    db::UnitOfWork uow(db);
    std::optional<core::User> user = find_user_by_name(uow, request.view_args["username"]);
    if (!user) return refuse(404, kNotFound);
    if (!may_manage_user(viewer, *user)) return refuse(403, kNotOwner);

    Json data = edit_form_data(request.form(), *user);
    users::EditServices edit{
        .db = db,
        .node_session = services.node_session,
        .live = services.live,
        .request = &viewer,
        .viewer = users::NodeViewer::of(viewer.user_role, viewer.sub_admin_id)};
    users::EditResult result = users::update_user_logic(edit, uow, *user, data);
    if (!result.ok || !result.user) return refuse(500, result.message);
    username = result.user->username;
    message = result.message;
    warnings = result.warnings;
    edited = *result.user;
  }

  // The edit is stored: the row it shows is read on a connection of its own, and what fails
  // there is told beside the edit.
  Json html;
  if (!after_commit(db, warnings, "The user's row could not be shown (reload the list)",
                    [&](db::UnitOfWork& uow) {
                      Json record = updated_user_data(uow, edited);
                      UserRowsView rows =
                          user_rows_view(uow, request, services.secret_key, Json::array({record}));
                      html = render_user_rows(services.panel, request, rows);
                    })) {
    message += " " + warnings.back() + ".";
  }
  Json reply = {{"success", true}, {"message", message}, {"username", username}};
  if (!html.is_null()) reply["updated_html"] = std::move(html);
  if (!warnings.empty()) reply["warnings"] = warnings;
  return http::Response::json(reply);
}

}  // namespace tarvo::web
