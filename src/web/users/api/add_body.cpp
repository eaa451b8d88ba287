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
#include "web/request/field_kinds.hpp"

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

// A whole number that no check covers: anything else (a fraction, a boolean) is the client's
// wrongly typed field.
int64_t int_or_throw(const Json& value, const char* key, const char* must_be = "a whole number") {
  return count_field(value, key, must_be);
}

const std::string& text_or_throw(const Json& value, const char* key) {
  return field_text(value, key);
}

// A text passed on as received (a number by its digits): none for null or an absent key.
std::optional<std::string> text_or_none(const Json& body, const char* key) {
  const Json* value = member(body, key);
  return value ? text_or_number_field(*value, key) : std::nullopt;
}

// The node ids in their stored form, each naming a node; an absent key is none.
std::vector<std::string> node_texts(db::UnitOfWork& uow, const Json& body) {
  const Json* nodes = member(body, "nodes");
  if (!nodes) return {};
  // null is no list of ids: the key is there to name some.
  if (nodes->is_null()) refuse_field("nodes", "a list of node ids");
  const std::vector<int64_t> ids = node_ids_field(*nodes, "nodes");
  refuse_unknown_nodes(uow, ids, "nodes");
  std::vector<std::string> out;
  for (int64_t id : ids) out.push_back(std::to_string(id));
  return out;
}

// A switch as received (its default when absent), for the audit line; refused when it is none.
Json switch_value(const Json& body, const char* key, bool fallback) {
  const Json* value = member(body, key);
  if (!value) return fallback;
  switch_field(*value, key);
  return *value;
}

// The first non-empty of two list keys (each null or a list of names); items as trimmed texts,
// empty ones dropped.
std::vector<std::string> name_list(const Json& body, const char* key, const char* second_key) {
  for (const char* each : {key, second_key}) {
    if (const Json* value = member(body, each)) check_name_list_field(*value, each);
  }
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
  std::optional<int64_t> value = whole_number_of(value_or(body, "max_clients", 1));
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
    std::optional<int64_t> value = whole_number_of(*days);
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
  switches.enable_l2tp = switch_value(body, "enable_l2tp", false);
  switches.enable_cisco = switch_value(body, "enable_cisco", false);
  switches.enable_wg1 = switch_value(body, "enable_wg1", false);
  switches.enable_singbox = switch_value(body, "enable_singbox", false);
  switches.enable_openvpn = switch_value(body, "enable_openvpn", true);
  // Read as the edit reads them: "off" and "false" are off.
  shared.enable_l2tp = switch_field(switches.enable_l2tp, "enable_l2tp");
  shared.l2tp_password = text_or_none(body, "l2tp_password");
  shared.enable_cisco = switch_field(switches.enable_cisco, "enable_cisco");
  shared.cisco_password = text_or_none(body, "cisco_password");
  shared.enable_wg1 = switch_field(switches.enable_wg1, "enable_wg1");
  shared.enable_openvpn = switch_field(switches.enable_openvpn, "enable_openvpn");
  shared.enable_singbox = switch_field(switches.enable_singbox, "enable_singbox");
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
  shared.data_limit = decimal_limit_field(value_or(body, "data_limit", nullptr), "data_limit");
  const Json& unit = value_or(body, "data_limit_unit", nullptr);
  shared.data_limit_unit = unit.is_null() ? "GB" : text_or_throw(unit, "data_limit_unit");
  shared.notes = pytext::strip(text_or_throw(value_or(body, "notes", ""), "notes"));
  shared.selected_nodes_ids = node_texts(uow, body);
  if (auto refusal = read_activation(body, shared)) return *refusal;
  read_protocols(body, out);
  if (auto refused = users::new_user_refusal(shared)) return bad_request(refused->message);
  out.is_bulk = bulk_count > 0;
  std::optional<AddUserRefusal> refusal =
      out.is_bulk ? bulk_names(uow, body, bulk_count, out) : single_name(uow, body, out);
  if (refusal) return *refusal;
  return out;
}

}  // namespace tarvo::web
