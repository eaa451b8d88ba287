#include "web/users/api/edit_fields.hpp"

#include <initializer_list>

#include "base/pyjson_optional.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "web/request/field_error.hpp"
#include "web/request/field_kinds.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// The body's value under the first of `keys` whose value is not false; [] when there is none.
Json first_true(const Json& body, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = body.find(key);
    if (it != body.end() && pytext::truthy(*it)) return *it;
  }
  return Json::array();
}

std::string limit_side(const Json& snapshot) {
  const Json& limit = snapshot["data_limit"];
  if (!pytext::truthy(limit)) return "Unlimited";
  return pytext::str(limit) + " " + pytext::str(snapshot["data_limit_unit"]);
}

std::string nodes_side(const Json& value) {
  return pytext::truthy(value) ? pytext::str(value) : "None";
}

// Every field of a kind whose value is of another type or form is refused, before anything is
// read: the edit procedure reads the page form's looser values.
void check_edit_fields(const Json& body) {
  auto each = [&](std::initializer_list<const char*> keys, auto&& check) {
    for (const char* key : keys) {
      if (auto it = body.find(key); it != body.end()) check(*it, key);
    }
  };
  // Null and the empty text count as no limit of one's own: 1.
  each({"max_clients"}, [](const Json& v, const char* k) {
    if (!v.is_null() && v != "") count_field(v, k, "a valid integer.");
  });
  each({"pending_activation_days"}, [](const Json& v, const char* k) {
    if (!v.is_null() && v != "") count_field(v, k, "a whole number between 1 and 365");
  });
  each({"data_limit"}, [](const Json& v, const char* k) { decimal_limit_field(v, k); });
  each({"notes", "data_limit_unit", "activation_type"}, [](const Json& v, const char* k) {
    if (!v.is_null()) field_text(v, k);  // null clears the notes, is GB or the fixed date
  });
  each({"l2tp_password", "cisco_password"},
       [](const Json& v, const char* k) { text_or_number_field(v, k); });
  each({"reset_activation", "enable_l2tp", "enable_cisco", "enable_wg1", "enable_singbox",
        "enable_openvpn", "is_disabled"},
       check_switch_field);
  each({"expiry_date", "expiry_date_str"}, check_day_field);
  each({"nodes", "allowed_nodes"}, check_node_ids_field);
  each({"wg_instances", "selected_wg_instances", "singbox_inbounds", "selected_singbox_inbounds"},
       check_name_list_field);
}

}  // namespace

Json api_edit_form_data(db::UnitOfWork& uow, const Json& body) {
  check_edit_fields(body);
  Json data = Json::object();
  auto copy = [&](const char* key) {
    if (auto it = body.find(key); it != body.end()) data[key] = *it;
  };
  for (const char* key :
       {"max_clients", "data_limit", "data_limit_unit", "notes", "reset_activation"}) {
    copy(key);
  }
  if (auto it = body.find("activation_type"); it != body.end()) {
    std::string type = pytext::truthy(*it) ? pytext::strip(pytext::str(*it)) : "";
    data["activation_type"] = type;
    data["edit_use_flexible_days"] = pytext::lower(type) == "flexible_days";
  }
  for (const char* key : {"pending_activation_days", "expiry_date", "expiry_date_str"}) copy(key);
  // The ids in their stored form, each naming a node.
  for (const char* key : {"nodes", "allowed_nodes"}) {
    if (auto it = body.find(key); it != body.end()) {
      const std::vector<int64_t> ids = node_ids_field(*it, key);
      refuse_unknown_nodes(uow, ids, key);
      data["selected_nodes"] = Json(ids);
    }
  }
  for (const char* key :
       {"enable_l2tp", "l2tp_password", "enable_cisco", "cisco_password", "enable_wg1"}) {
    copy(key);
  }
  if (body.contains("wg_instances") || body.contains("selected_wg_instances")) {
    data["selected_wg_instances"] = first_true(body, {"wg_instances", "selected_wg_instances"});
  }
  copy("enable_singbox");
  if (body.contains("singbox_inbounds") || body.contains("selected_singbox_inbounds")) {
    data["selected_singbox_inbounds"] =
        first_true(body, {"singbox_inbounds", "selected_singbox_inbounds"});
  }
  copy("enable_openvpn");
  copy("is_disabled");
  return data;
}

Json tracked_user_fields(const core::User& user) {
  Json fields = Json::object();
  fields["max_clients"] = pyjson::stored(user.max_clients);
  fields["data_limit"] = pyjson::stored(user.data_limit);
  fields["data_limit_unit"] = pyjson::stored(user.data_limit_unit);
  fields["notes"] = pyjson::stored(user.notes);
  fields["activation_type"] = pyjson::stored(user.activation_type);
  fields["pending_activation_days"] = pyjson::stored(user.pending_activation_days);
  fields["expiry_date"] =
      user.expiry_date ? Json(timeutil::strftime(*user.expiry_date, timeutil::FMT_DATE)) : Json();
  fields["allowed_nodes"] = pyjson::stored(user.allowed_nodes);
  fields["enable_l2tp"] = user.enable_l2tp;
  fields["enable_cisco"] = user.enable_cisco;
  fields["enable_wg1"] = user.enable_wg1;
  fields["enable_singbox"] = user.enable_singbox;
  fields["enable_openvpn"] = user.enable_openvpn;
  return fields;
}

std::vector<std::string> tracked_changes(const Json& before, const Json& after) {
  std::vector<std::string> changes;
  for (const auto& [field, old_value] : before.items()) {
    const Json& new_value = after.at(field);
    if (old_value == new_value) continue;
    std::string old_text, new_text;
    if (field == "data_limit") {
      old_text = limit_side(before);
      new_text = limit_side(after);
    } else if (field == "allowed_nodes") {
      old_text = nodes_side(old_value);
      new_text = nodes_side(new_value);
    } else {
      old_text = pytext::str(old_value);
      new_text = pytext::str(new_value);
    }
    changes.push_back(field + ": " + old_text + " -> " + new_text);
  }
  return changes;
}

}  // namespace tarvo::web
