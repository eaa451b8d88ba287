#include "web/users/api/add_body.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "db/error_text.hpp"
#include "users/username_tools.hpp"
#include "users/value_parsers.hpp"
#include "web/request/field_error.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr const char* kTooMany = "Maximum 300 users allowed per bulk creation.";

AddUserRefusal bad_request(std::string message) {
  return {400, std::move(message)};
}

const Json* member(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

Json value_or(const Json& body, const char* key, Json fallback) {
  const Json* value = member(body, key);
  return value ? *value : fallback;
}

// int() of a value that no check covers: anything else is the client's wrongly typed field.
int64_t int_or_throw(const Json& value, const char* key, const char* must_be = "a whole number") {
  return whole_number_field(value, key, must_be);
}

const std::string& text_or_throw(const Json& value, const char* key) {
  return field_text(value, key);
}

// A value passed on as text: none for null, str() of anything but text.
std::optional<std::string> text_or_none(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  return value->is_string() ? value->get<std::string>() : pytext::str(*value);
}

// The code points of a text, each as its own text (Python's walk over a str).
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 || out.empty()) {
      out.emplace_back(1, c);
    } else {
      out.back() += c;
    }
  }
  return out;
}

// [str(n) for n in nodes]: a list's items, a text's characters, an object's keys.
std::vector<std::string> node_texts(const Json& nodes) {
  std::vector<std::string> out;
  if (nodes.is_array()) {
    for (const Json& item : nodes) out.push_back(pytext::str(item));
  } else if (nodes.is_string()) {
    out = characters(nodes.get<std::string>());
  } else if (nodes.is_object()) {
    for (const auto& item : nodes.items()) out.push_back(item.key());
  } else {
    refuse_field("nodes", "a list of node ids");
  }
  return out;
}

// The first non-empty of two list keys; anything but a list reads as the empty list; items as
// trimmed texts, empty ones dropped.
std::vector<std::string> name_list(const Json& body, const char* key, const char* second_key) {
  Json value = value_or(body, key, nullptr);
  if (!pytext::truthy(value)) value = value_or(body, second_key, nullptr);
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    std::string text = pytext::strip(pytext::str(item));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<Json> json_texts(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

std::optional<AddUserRefusal> read_max_clients(const Json& body, users::NewUserRequest& out) {
  std::optional<int64_t> value = pytext::int_of(value_or(body, "max_clients", 1));
  // The column is a 32-bit integer.
  if (!value || *value > std::numeric_limits<int>::max()) {
    return bad_request("max_clients must be a valid integer.");
  }
  if (*value < 1) return bad_request("max_clients must be at least 1.");
  out.max_clients = static_cast<int>(*value);
  return std::nullopt;
}

std::optional<AddUserRefusal> read_activation(const Json& body, users::NewUserRequest& out) {
  out.activation_type = "fixed_date";
  std::string requested = pytext::lower(
      text_or_throw(value_or(body, "activation_type", "fixed_date"), "activation_type"));
  if (requested == "flexible_days") {
    const Json* days = member(body, "pending_activation_days");
    if (!days || days->is_null()) {
      return bad_request("pending_activation_days is required for flexible_days.");
    }
    out.activation_type = "flexible_days";
    std::optional<int64_t> value = pytext::int_of(*days);
    if (!value) return bad_request("pending_activation_days must be an integer.");
    if (*value < 1 || *value > 365) {
      return bad_request("pending_activation_days must be between 1 and 365.");
    }
    out.pending_days = static_cast<int>(*value);
    return std::nullopt;
  }
  Json date = value_or(body, "expiry_date_str", nullptr);
  if (pytext::truthy(date)) {
    out.expiry_date =
        timeutil::strptime(text_or_throw(date, "expiry_date_str"), timeutil::FMT_DATE);
    if (!out.expiry_date) return bad_request("Invalid date format. Use YYYY-MM-DD");
    return std::nullopt;
  }
  Json days = value_or(body, "expiry_days", nullptr);
  if (pytext::truthy(days)) {
    const int64_t count = int_or_throw(days, "expiry_days", "a whole number of days");
    std::optional<timeutil::DateTime> expiry;
    try {
      expiry = timeutil::add_days(timeutil::now_local(), count);
    } catch (const std::out_of_range&) {
      // beyond any calendar day: refused below
    }
    if (!expiry || !timeutil::is_valid(*expiry)) {
      refuse_field("expiry_days", "a whole number of days that ends before the year 10000");
    }
    out.expiry_date = *expiry;
  }
  return std::nullopt;
}

void read_protocols(const Json& body, ApiCreation& out) {
  users::NewUserRequest& shared = out.shared;
  ReceivedSwitches& switches = out.switches;
  switches.enable_l2tp = value_or(body, "enable_l2tp", false);
  switches.enable_cisco = value_or(body, "enable_cisco", false);
  switches.enable_wg1 = value_or(body, "enable_wg1", false);
  switches.enable_singbox = value_or(body, "enable_singbox", false);
  switches.enable_openvpn = value_or(body, "enable_openvpn", true);
  shared.enable_l2tp = pytext::truthy(switches.enable_l2tp);
  shared.l2tp_password = text_or_none(member(body, "l2tp_password"));
  shared.enable_cisco = pytext::truthy(switches.enable_cisco);
  shared.cisco_password = text_or_none(member(body, "cisco_password"));
  shared.enable_wg1 = pytext::truthy(switches.enable_wg1);
  shared.enable_openvpn = pytext::truthy(switches.enable_openvpn);
  shared.enable_singbox = pytext::truthy(switches.enable_singbox);
  out.wg_instances = name_list(body, "wg_instances", "selected_wg_instances");
  if (shared.enable_wg1 && std::find(out.wg_instances.begin(), out.wg_instances.end(), "wg1") ==
                               out.wg_instances.end()) {
    out.wg_instances.push_back("wg1");
  }
  out.singbox_inbounds = name_list(body, "singbox_inbounds", "selected_singbox_inbounds");
  shared.selected_wg_instances = json_texts(out.wg_instances);
  shared.selected_singbox_inbounds = json_texts(out.singbox_inbounds);
}

std::optional<AddUserRefusal> bulk_names(db::UnitOfWork& uow, const Json& body, int64_t count,
                                         ApiCreation& out) {
  if (count > MAX_BULK_USERS) return bad_request(kTooMany);
  Json prefix_value = value_or(body, "bulk_prefix", nullptr);
  std::string prefix = pytext::truthy(prefix_value) ? pytext::strip(pytext::str(prefix_value)) : "";
  try {
    out.usernames_to_create = users::generate_bulk_usernames(
        uow, count, prefix.empty() ? std::nullopt : std::optional<std::string>(prefix));
  } catch (const std::invalid_argument& e) {
    return bad_request(db::shown_error_text(e));
  }
  return std::nullopt;
}

std::optional<AddUserRefusal> single_name(db::UnitOfWork& uow, const Json& body, ApiCreation& out) {
  Json name_value = value_or(body, "username", nullptr);
  if (!pytext::truthy(name_value)) return bad_request("Username is required.");
  const std::string& name = text_or_throw(name_value, "username");
  try {
    users::validate_username_format(name);
  } catch (const std::invalid_argument& e) {
    return bad_request(db::shown_error_text(e));
  }
  std::string final_name = name;
  if (out.sub_admin) {
    std::tie(final_name, out.username_was_renamed) = users::resolve_available_username(uow, name);
    // A free variant is longer than the name; one past the limit could not be created.
    if (final_name.size() > users::USERNAME_MAX_LENGTH) {
      return bad_request("Username '" + name + "' already exists.");
    }
  } else if (core::users().count(uow, "WHERE username = :u", {{"u", name}}) > 0) {
    return bad_request("Username '" + name + "' already exists.");
  }
  out.usernames_to_create = {final_name};
  return std::nullopt;
}

}  // namespace

std::variant<ApiCreation, AddUserRefusal> read_api_add_user(db::UnitOfWork& uow, const Json& body,
                                                            const std::string& user_role,
                                                            std::optional<int64_t> sub_admin_id) {
  object_or_refuse(body);
  ApiCreation out;
  users::NewUserRequest& shared = out.shared;
  // The local services and the nodes are left to the background sync.
  shared.sync_secrets = false;
  const int64_t bulk_count = int_or_throw(value_or(body, "bulk_count", 0), "bulk_count");
  if (user_role == "sub_admin") {
    if (sub_admin_id) out.sub_admin = core::sub_admins().get(uow, *sub_admin_id);
    if (!out.sub_admin) return AddUserRefusal{404, "Sub-admin account not found."};
    if (auto refusal =
            check_sub_admin_allowance(uow, bulk_count > 0 ? bulk_count : 1, *out.sub_admin)) {
      return *refusal;
    }
    shared.sub_admin_id_to_assign = out.sub_admin->id;
    shared.owner_quota_gates = true;
    out.performer_name = "API (Sub-Admin: " + out.sub_admin->username + ")";
  } else {
    out.performer_name = "API (Main Admin)";
    const Json* owner = member(body, "sub_admin_id");
    if (owner && !owner->is_null()) {
      // The owner must exist: a user of an owner that does not would belong to nobody's panel.
      const int64_t id = int_or_throw(*owner, "sub_admin_id");
      if (!core::sub_admins().get(uow, id)) {
        refuse_field("sub_admin_id", "the id of an existing sub-admin");
      }
      shared.sub_admin_id_to_assign = id;
    }
  }
  if (auto refusal = read_max_clients(body, shared)) return *refusal;
  try {
    shared.data_limit = users::parse_decimal_limit(value_or(body, "data_limit", nullptr));
  } catch (const std::invalid_argument& e) {
    return bad_request(db::shown_error_text(e));
  }
  shared.data_limit_unit = text_or_none(member(body, "data_limit_unit")).value_or("GB");
  shared.notes = pytext::strip(text_or_throw(value_or(body, "notes", ""), "notes"));
  shared.selected_nodes_ids = node_texts(value_or(body, "nodes", Json::array()));
  if (auto refusal = read_activation(body, shared)) return *refusal;
  read_protocols(body, out);
  out.is_bulk = bulk_count > 0;
  std::optional<AddUserRefusal> refusal =
      out.is_bulk ? bulk_names(uow, body, bulk_count, out) : single_name(uow, body, out);
  if (refusal) return *refusal;
  return out;
}

}  // namespace tarvo::web
