#include "web/users/add_user_form.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/jalali.hpp"
#include "db/error_text.hpp"
#include "users/username_tools.hpp"
#include "users/value_parsers.hpp"

namespace tarvo::web {
namespace {

constexpr const char* kInvalidCount = "Invalid count.";
constexpr const char* kTooMany = "Maximum 300 users allowed per bulk creation.";
constexpr const char* kDaysRequired =
    "Usage Days is required for Flexible activation (a whole number between 1 and 365).";
constexpr const char* kDaysRange = "Usage Days must be between 1 and 365.";

AddUserRefusal bad_request(std::string message) {
  return {400, std::move(message)};
}

// Python int() of the text; a whole number too large for 64 bits reads as the largest value of
// its sign. Nothing for text int() refuses.
std::optional<int64_t> int_of(const std::string& text) {
  if (std::optional<int64_t> value = pytext::to_int(text)) return value;
  std::string digits = pytext::strip(text);
  bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.erase(0, 1);
  if (!pytext::isdecimal(digits)) return std::nullopt;
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

bool flag(const http::Args& form, std::string_view name) {
  return form.contains(name);
}

std::vector<std::string> all_values(const http::Args& form, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string* value : form.get_all(name)) out.push_back(*value);
  return out;
}

std::vector<pyjson::Json> json_texts(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

std::optional<AddUserRefusal> read_max_clients(const http::Args& form, users::NewUserRequest& out) {
  const std::string* text = form.get("max_clients");
  if (!text) {
    out.max_clients = 1;
    return std::nullopt;
  }
  std::optional<int64_t> value = int_of(*text);
  // The column is a 32-bit integer.
  if (!value || *value > std::numeric_limits<int>::max()) {
    return bad_request("max_clients must be a valid integer.");
  }
  if (*value < 1) return bad_request("max_clients must be at least 1.");
  out.max_clients = static_cast<int>(*value);
  return std::nullopt;
}

std::optional<AddUserRefusal> read_activation(const http::Args& form, users::NewUserRequest& out) {
  std::string days =
      core::normalize_digits(pytext::strip(form.value("pending_activation_days_form")));
  if (flag(form, "use_flexible_days")) {
    out.activation_type = "flexible_days";
    std::optional<int64_t> value = pytext::isdigit(days) ? pytext::to_int(days) : std::nullopt;
    if (!value) return bad_request(kDaysRequired);
    if (*value < 1 || *value > 365) return bad_request(kDaysRange);
    out.pending_days = static_cast<int>(*value);
    return std::nullopt;
  }
  out.activation_type = "fixed_date";
  std::string expiry = form.value("expiry_date");
  if (!expiry.empty()) out.expiry_date = timeutil::strptime_or_raise(expiry, timeutil::FMT_DATE);
  return std::nullopt;
}

void read_protocols(const http::Args& form, users::NewUserRequest& out) {
  out.enable_l2tp = flag(form, "enable_l2tp");
  out.l2tp_password = pytext::strip(form.value("l2tp_password"));
  out.enable_cisco = flag(form, "enable_cisco");
  out.cisco_password = pytext::strip(form.value("cisco_password"));
  out.enable_wg1 = flag(form, "enable_wg1");
  out.enable_openvpn = flag(form, "enable_openvpn");
  std::vector<std::string> instances = all_values(form, "selected_wg_instances");
  if (out.enable_wg1 && std::find(instances.begin(), instances.end(), "wg1") == instances.end()) {
    instances.push_back("wg1");
  }
  out.selected_wg_instances = json_texts(instances);
  out.enable_singbox = flag(form, "enable_singbox");
  out.selected_singbox_inbounds = json_texts(all_values(form, "selected_singbox_inbounds"));
}

std::optional<AddUserRefusal> bulk_names(db::UnitOfWork& uow, const http::Args& form,
                                         AddUserParams& params) {
  std::string count_text = form.value("user_count", "0");
  int64_t count = 0;
  if (pytext::isdecimal(count_text)) count = int_of(count_text).value_or(0);
  if (count <= 0) return bad_request(kInvalidCount);
  if (count > MAX_BULK_USERS) return bad_request(kTooMany);
  std::string prefix = pytext::strip(form.value("bulk_prefix"));
  try {
    params.usernames_to_create = users::generate_bulk_usernames(
        uow, count, prefix.empty() ? std::nullopt : std::optional<std::string>(prefix));
  } catch (const std::invalid_argument& e) {
    return bad_request(db::shown_error_text(e));
  }
  return std::nullopt;
}

std::optional<AddUserRefusal> single_name(db::UnitOfWork& uow, const http::Args& form,
                                          bool sub_admin, AddUserParams& params) {
  const std::string* name = form.get("username");
  if (!name || name->empty()) return bad_request("Username required.");
  try {
    users::validate_username_format(*name);
  } catch (const std::invalid_argument& e) {
    return bad_request(db::shown_error_text(e));
  }
  std::string final_name = *name;
  if (sub_admin) {
    std::tie(final_name, params.username_was_renamed) =
        users::resolve_available_username(uow, *name);
    // A free variant is longer than the name; one past the limit could not be created.
    if (final_name.size() > users::USERNAME_MAX_LENGTH) return bad_request("Username exists.");
  } else if (users::username_taken(uow, *name)) {
    return bad_request("Username exists.");
  }
  params.usernames_to_create = {final_name};
  return std::nullopt;
}

}  // namespace

std::optional<AddUserRefusal> check_sub_admin_allowance(db::UnitOfWork& uow, const http::Args& form,
                                                        const core::SubAdmin& sub_admin) {
  int64_t requested = 1;
  if (flag(form, "is_bulk")) {
    std::optional<int64_t> count = int_of(form.value("user_count", "1"));
    if (!count) return bad_request(kInvalidCount);
    requested = *count;
  }
  return check_sub_admin_allowance(uow, requested, sub_admin);
}

std::optional<AddUserRefusal> check_sub_admin_allowance(db::UnitOfWork& uow, int64_t requested,
                                                        const core::SubAdmin& sub_admin) {
  if (requested > MAX_BULK_USERS) return bad_request(kTooMany);
  int64_t current = core::count_users_of(uow, sub_admin.id);
  if (sub_admin.max_users_limit && current + requested > *sub_admin.max_users_limit) {
    return AddUserRefusal{403,
                          "User limit exceeded. You have " + std::to_string(current) +
                              " users. Max allowed: " + std::to_string(*sub_admin.max_users_limit) +
                              ". Cannot create " + std::to_string(requested) + " more."};
  }
  if (sub_admin.quota_exceeded) return AddUserRefusal{403, "Quota exceeded."};
  return std::nullopt;
}

std::variant<AddUserParams, AddUserRefusal> read_add_user_form(db::UnitOfWork& uow,
                                                               const http::Args& form,
                                                               const core::SubAdmin* sub_admin) {
  AddUserParams params;
  users::NewUserRequest& shared = params.shared;
  // The local services and the nodes are left to the background sync.
  shared.sync_secrets = false;
  if (sub_admin) {
    shared.sub_admin_id_to_assign = sub_admin->id;
    shared.owner_quota_gates = true;
  }
  params.is_bulk = flag(form, "is_bulk");
  if (auto refusal = read_max_clients(form, shared)) return *refusal;
  const std::string* limit = form.get("data_limit");
  try {
    shared.data_limit = users::parse_decimal_limit(limit ? pyjson::Json(*limit) : pyjson::Json());
  } catch (const std::invalid_argument& e) {
    return bad_request(db::shown_error_text(e));
  }
  shared.data_limit_unit = form.value("data_limit_unit", "GB");
  shared.selected_nodes_ids = all_values(form, "selected_nodes");
  shared.notes = pytext::strip(form.value("notes"));
  if (auto refusal = read_activation(form, shared)) return *refusal;
  read_protocols(form, shared);
  if (auto refused = users::new_user_refusal(shared)) return bad_request(refused->message);
  std::optional<AddUserRefusal> refusal =
      params.is_bulk ? bulk_names(uow, form, params)
                     : single_name(uow, form, sub_admin != nullptr, params);
  if (refusal) return *refusal;
  return params;
}

}  // namespace tarvo::web
