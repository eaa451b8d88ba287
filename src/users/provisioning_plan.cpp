// What a creation may give: the request's protocols, lists and nodes as a plan, narrowed to what
// the creating sub-admin may grant.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "users/allowed_resources.hpp"
#include "users/provisioning.hpp"
#include "users/provisioning_run.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

// The items as trimmed texts, empty ones dropped, order kept.
std::vector<std::string> trimmed_texts(const std::vector<Json>& items) {
  std::vector<std::string> out;
  for (const Json& item : items) {
    std::string text =
        pytext::strip(item.is_string() ? item.get<std::string>() : pytext::str(item));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// The texts of a JSON list column; an empty column, one that does not parse and JSON that is not
// a list give none.
std::set<std::string> json_text_list(const std::optional<std::string>& column) {
  std::set<std::string> out;
  if (!column || column->empty()) return out;
  Json list;
  try {
    list = pyjson::loads(*column);
  } catch (const std::exception&) {
    return out;
  }
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (item.is_string()) out.insert(item.get<std::string>());
  }
  return out;
}

template <class Keep>
void keep_only(std::vector<std::string>& items, Keep keep) {
  items.erase(
      std::remove_if(items.begin(), items.end(), [&](const std::string& s) { return !keep(s); }),
      items.end());
}

}  // namespace

namespace provisioning_detail {

CreationPlan plan_of(const NewUserRequest& request) {
  CreationPlan plan{.enable_openvpn = request.enable_openvpn,
                    .enable_l2tp = request.enable_l2tp,
                    .enable_cisco = request.enable_cisco,
                    .enable_wg1 = request.enable_wg1,
                    .enable_singbox = request.enable_singbox,
                    .l2tp_password = request.l2tp_password,
                    .cisco_password = request.cisco_password,
                    .wg_instances = {},
                    .singbox_tags = {},
                    .node_ids = request.selected_nodes_ids};
  if (request.selected_wg_instances) {
    plan.wg_instances = trimmed_texts(*request.selected_wg_instances);
  } else if (request.enable_wg1) {
    plan.wg_instances = {"wg1"};
  }
  if (request.selected_singbox_inbounds) {
    plan.singbox_tags = trimmed_texts(*request.selected_singbox_inbounds);
  }
  return plan;
}

std::vector<int64_t> numeric_ids(const std::vector<std::string>& ids) {
  std::vector<int64_t> out;
  for (const std::string& id : ids) {
    std::string text = pytext::strip(id);
    if (!pytext::isdigit(text)) continue;
    if (std::optional<int64_t> value = pytext::to_int(text)) out.push_back(*value);
  }
  return out;
}

}  // namespace provisioning_detail

std::optional<rules::RowRefusal> new_user_refusal(const NewUserRequest& request) {
  core::User row;
  row.username = request.username.empty() ? "name" : request.username;
  row.max_clients = request.max_clients;
  row.data_limit = request.data_limit;
  row.data_limit_unit = request.data_limit_unit;
  if (!request.notes.empty()) row.notes = request.notes;
  row.activation_type = request.activation_type;
  row.pending_activation_days = request.pending_days;
  row.enable_l2tp = request.enable_l2tp;
  row.enable_cisco = request.enable_cisco;
  if (request.l2tp_password && !request.l2tp_password->empty()) {
    row.l2tp_password = request.l2tp_password;
  }
  if (request.cisco_password && !request.cisco_password->empty()) {
    row.cisco_password = request.cisco_password;
  }
  return rules::row_refusal(core::users(), row);
}

void narrow_to_sub_admin(db::UnitOfWork& uow, const core::SubAdmin& sub_admin, CreationPlan& plan) {
  if (!sub_admin.allow_openvpn) plan.enable_openvpn = false;
  if (!sub_admin.allow_l2tp) {
    plan.enable_l2tp = false;
    plan.l2tp_password.reset();
  }
  if (!sub_admin.allow_cisco) {
    plan.enable_cisco = false;
    plan.cisco_password.reset();
  }
  if (!sub_admin.allow_wg1) {
    plan.enable_wg1 = false;
    keep_only(plan.wg_instances, [](const std::string& name) { return name != "wg1"; });
  }
  std::set<std::string> instances = json_text_list(sub_admin.allowed_wg_instances);
  keep_only(plan.wg_instances,
            [&](const std::string& name) { return name == "wg1" || instances.count(name); });
  if (!sub_admin.allow_singbox) {
    plan.enable_singbox = false;
    plan.singbox_tags.clear();
  }
  std::set<std::string> tags = json_text_list(sub_admin.allowed_singbox_inbounds);
  keep_only(plan.singbox_tags, [&](const std::string& tag) { return tags.count(tag) > 0; });
  std::set<int64_t> allowed = get_sub_admin_allowed_node_ids(uow, &sub_admin);
  keep_only(plan.node_ids, [&](const std::string& id) {
    std::string text = pytext::strip(id);
    if (!pytext::isdigit(text)) return false;
    std::optional<int64_t> value = pytext::to_int(text);
    return value && allowed.count(*value) > 0;
  });
}

}  // namespace tarvo::users
