// The steps of a creation: the OpenVPN client and its profile, the stored row with its per-client
// file and audit record, then the local L2TP, Cisco, WireGuard and sing-box services and the
// nodes.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/rules/rows.hpp"
#include "core/safe_names.hpp"
#include "core/user_log.hpp"
#include "db/outage.hpp"
#include "nodes/target_nodes.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/singbox/user_sync.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "protocols/wireguard/instances/user_peers.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "protocols/wireguard/wg1/user_keys.hpp"
#include "users/credential_push.hpp"
#include "users/openvpn_client.hpp"
#include "users/owner_allowance.hpp"
#include "users/provisioning.hpp"
#include "users/provisioning_run.hpp"

namespace tarvo::users {
namespace provisioning_detail {
namespace {

namespace fs = std::filesystem;
using pyjson::Json;

const char* py_bool(bool value) {
  return value ? "True" : "False";
}

std::string json_array_text(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& item : items) list.push_back(item);
  return pyjson::dumps(list);
}

template <class T>
std::string joined(const std::vector<T>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::string expiry_text(const NewUserRequest& request) {
  if (request.expiry_date) return timeutil::strftime(*request.expiry_date, "%Y-%m-%d");
  if (request.activation_type == "flexible_days") {
    return (request.pending_days ? std::to_string(*request.pending_days) : "None") +
           " days (flexible)";
  }
  return "Unlimited";
}

std::string creation_details(const NewUserRequest& request, const CreationPlan& plan,
                             const std::string& node_text) {
  bool limited = request.data_limit && *request.data_limit != 0;
  std::string limit = limited ? pytext::number_text(*request.data_limit) : "Unlimited";
  std::string unit = limited ? request.data_limit_unit : "";
  return "User '" + request.username +
         "' created. Max Clients: " + std::to_string(request.max_clients) +
         ", Data Limit: " + limit + " " + unit + ", Activation: " + request.activation_type + " (" +
         expiry_text(request) + "), Nodes: " + (node_text.empty() ? "None" : node_text) +
         ", L2TP: " + py_bool(plan.enable_l2tp) + ", Cisco: " + py_bool(plan.enable_cisco) +
         ", WG1: " + py_bool(plan.enable_wg1) + ", sing-box: " + py_bool(plan.enable_singbox) +
         ", OpenVPN: " + py_bool(plan.enable_openvpn);
}

// Moves a file, copying across file systems.
void move_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::remove(from);
}

}  // namespace

Performer performer_of(db::UnitOfWork& uow, std::optional<int64_t> sub_admin_id) {
  if (!sub_admin_id) return {"Main Admin", std::nullopt};
  if (auto sub_admin = core::sub_admins().get(uow, *sub_admin_id)) {
    return {"Sub-Admin: " + sub_admin->username, sub_admin->id};
  }
  return {"System", std::nullopt};
}

void Provisioning::provision() {
  const std::string& username = request_.username;
  progress_.created_files.clear();
  progress_.user_committed_to_db = false;

  proc::Result script = add_openvpn_client(client_);
  if (!script.ok()) {
    throw std::runtime_error("OpenVPN client script failed: " + script_failure_text(script));
  }
  progress_.script_ran = true;
  step_done("openvpn");

  if (!files::read(client_.script_profile)) {
    throw std::runtime_error("OVPN file for " + username + " not created.");
  }
  files::ensure_own_dir(OVPN_FILES_DIR, 0700);
  move_file(paths::real(client_.script_profile), paths::real(client_.stored_profile));
  files::append_line(client_.stored_profile,
                     "\n# OVPN_ACCESS_SERVER_PROFILE=\nsetenv FRIENDLY_NAME \"" + username + "\"");
  progress_.created_files.push_back(client_.stored_profile);
  step_done("profile");

  if (plan_.enable_l2tp && plan_.l2tp_password.value_or("").empty()) {
    plan_.l2tp_password = core::generate_l2tp_password();
  }
  if (plan_.enable_cisco && plan_.cisco_password.value_or("").empty()) {
    plan_.cisco_password = core::generate_l2tp_password();
  }
  create_row(joined(plan_.node_ids, ","));
  // A user stored disabled gets no access on any service; enabling them later gives it.
  if (!request_.sync_secrets || stored_expired_) return;

  write_local_credentials();
  add_wg1();
  add_wg_instances();
  add_singbox();
  push_credentials();
}

void Provisioning::create_row(const std::string& node_text) {
  std::lock_guard lock(db_write_lock());
  // The owner's allowance again, in the insert's own transaction: other creations for the same
  // owner may have been stored since the first check.
  if (request_.sub_admin_id_to_assign) {
    if (auto refusal = hold_owner_allowance(uow_, *request_.sub_admin_id_to_assign,
                                            request_.owner_quota_gates)) {
      throw std::runtime_error(*refusal);
    }
  }
  core::User& row = progress_.row;
  row.username = request_.username;
  row.max_clients = request_.max_clients;
  row.data_limit = request_.data_limit;
  row.data_limit_unit = request_.data_limit_unit;
  row.allowed_nodes = node_text;
  row.notes = request_.notes;
  row.activation_type = request_.activation_type;
  row.pending_activation_days = request_.pending_days;
  row.expiry_date = request_.expiry_date;
  row.sub_admin_id = request_.sub_admin_id_to_assign;
  row.token_salt = crypto::token_hex(8);
  row.enable_l2tp = plan_.enable_l2tp;
  row.enable_cisco = plan_.enable_cisco;
  row.enable_wg1 = plan_.enable_wg1;
  row.enable_openvpn = plan_.enable_openvpn;
  row.enable_singbox = plan_.enable_singbox;
  row.l2tp_password = plan_.l2tp_password;
  row.cisco_password = plan_.cisco_password;
  row.allowed_wg_instances = json_array_text(plan_.wg_instances);
  row.allowed_singbox_inbounds = json_array_text(plan_.singbox_tags);
  // An expiry that has already come: stored as the traffic tick's expiry check leaves a user,
  // disabled with its reason and a far-off end. The sing-box credentials are made now, as no
  // later step makes them for a user out of service and an enable needs them.
  const timeutil::DateTime now = timeutil::now_local();
  stored_expired_ = request_.expiry_date && *request_.expiry_date <= now;
  if (stored_expired_) {
    row.disable_reason = EXPIRED_REASON;
    row.disabled_until = timeutil::add_days(now, EXPIRED_DISABLE_DAYS);
    if (!plan_.singbox_tags.empty()) ensure_user_singbox_credentials(row);
  }
  // The row as the forms, the REST API and the restore take it: a request that came by another
  // road is refused here with the column's rule.
  if (auto refused = rules::row_refusal(core::users(), row)) {
    throw std::runtime_error(refused->message);
  }
  core::users().insert(uow_, row);
  // A commit whose answer was lost with its connection counts as the server carried it out.
  db::commit_settled(uow_);
  progress_.user_committed_to_db = true;
  step_done("row");

  // A disabled user has no per-client file: the OpenVPN server turns them away.
  if (plan_.enable_openvpn && !stored_expired_) {
    files::ensure_dir(CCD_DIR, 0755);
    files::replace(client_.ccd_file, "", 0644);
    progress_.created_files.push_back(client_.ccd_file);
    step_done("ccd");
  }

  write_creation_line(node_text);
  step_done("audit");
}

// The "CREATE" line of a stored user, on a connection taken anew: the commit's connection may
// have died since its answer (or since the server told its outcome).
void Provisioning::write_creation_line(const std::string& node_text) {
  uow_.release();
  db::UnitOfWork audit(db_);
  Performer performer = performer_of(audit, request_.sub_admin_id_to_assign);
  core::log_user_action(
      audit, nullptr, request_.username, "CREATE", creation_details(request_, plan_, node_text),
      {.performed_by = performer.text, .sub_admin_id_value = performer.sub_admin_id});
  if (!stored_expired_) return;
  // The line the tick's expiry check writes when it disables a user.
  core::log_user_action(audit, nullptr, request_.username, "AUTO_DISABLE",
                        "User disabled due to EXPIRED. Expiry date: " +
                            timeutil::strftime(*request_.expiry_date, timeutil::FMT_DATE),
                        {.old_value = std::nullopt, .new_value = std::string(EXPIRED_REASON)});
}

void Provisioning::write_local_credentials() {
  if (plan_.enable_l2tp) {
    l2tp_cisco::manage_l2tp_user_local_single(request_.username, plan_.l2tp_password, "add");
    step_done("l2tp");
  }
  if (plan_.enable_cisco) {
    l2tp_cisco::manage_cisco_user_local_single(request_.username, plan_.cisco_password, "add");
    step_done("cisco");
  }
}

void Provisioning::add_wg1() {
  if (!plan_.enable_wg1) return;
  core::User& row = progress_.row;
  if (!wireguard::ensure_user_wg1_credentials(uow_, row)) {
    throw std::runtime_error("Failed to generate WireGuard credentials");
  }
  uow_.commit();
  progress_.wg1_peer_added = true;
  wireguard::manage_wg1_user_local_single(db_, request_.username, row.wg1_public_key.value_or(""),
                                          row.wg1_ip.value_or(""), "add");
  step_done("wg1");
}

void Provisioning::add_wg_instances() {
  core::User& row = progress_.row;
  for (const std::string& name : plan_.wg_instances) {
    if (name == "wg1") continue;
    auto instance = core::wireguard_instances().first(uow_, "WHERE name = :n", {{"n", name}});
    if (!instance || !instance->is_active.value_or(false)) continue;
    if (!wireguard::ensure_user_wg_instance_credentials(uow_, row, name)) continue;
    auto credentials = wireguard::wg_instance_get_user_credentials(name, request_.username);
    if (!credentials) continue;
    wireguard::manage_wg_user_local(name, request_.username, credentials->public_key,
                                    credentials->allowed_ip, "add");
    std::vector<int64_t> targets = nodes::wg_target_node_ids_for_user(uow_, &row);
    wireguard::sync_wg_instance_peer_action_to_nodes(db_, node_session_, request_.username, name,
                                                     "add", credentials->public_key,
                                                     credentials->allowed_ip, targets);
  }
  step_done("wg_instances");
}

void Provisioning::add_singbox() {
  if (plan_.singbox_tags.empty()) return;
  core::User& row = progress_.row;
  if (ensure_user_singbox_credentials(row)) {
    core::users().update(uow_, row);
    uow_.commit();
  }
  for (const std::string& tag : plan_.singbox_tags) {
    auto inbound = core::singbox_inbounds().first(uow_, "WHERE tag = :t AND is_active = :a",
                                                  {{"t", tag}, {"a", true}});
    if (!inbound) continue;
    singbox::sync_singbox_user_to_nodes(db_, node_session_, request_.username, tag,
                                        singbox::singbox_credential_for(row, inbound->type), "add");
  }
  step_done("singbox");
}

void Provisioning::push_credentials() {
  const core::User& row = progress_.row;
  std::vector<int64_t> targets = numeric_ids(plan_.node_ids);
  progress_.credentials_pushed = true;
  sync_single_credential_to_nodes(db_, node_session_, request_.username,
                                  plan_.enable_l2tp ? plan_.l2tp_password : std::nullopt,
                                  plan_.enable_cisco ? plan_.cisco_password : std::nullopt, "add",
                                  targets, plan_.enable_wg1 ? row.wg1_public_key : std::nullopt,
                                  plan_.enable_wg1 ? row.wg1_ip : std::nullopt);
  step_done("node_credentials");
}

}  // namespace provisioning_detail

bool ensure_user_singbox_credentials(core::User& user) {
  bool changed = false;
  if (user.singbox_uuid.value_or("").empty()) {
    user.singbox_uuid = crypto::uuid4();
    changed = true;
  }
  if (user.singbox_password.value_or("").empty()) {
    user.singbox_password = crypto::b64encode(crypto::random_bytes(16));
    changed = true;
  }
  return changed;
}

}  // namespace tarvo::users
