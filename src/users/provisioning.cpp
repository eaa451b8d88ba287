#include "users/provisioning.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/crypto.hpp"
#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/safe_names.hpp"
#include "core/user_log.hpp"
#include "db/error_text.hpp"
#include "db/outage.hpp"
#include "db/write_gate.hpp"
#include "nodes/target_nodes.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/singbox/user_sync.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "protocols/wireguard/instances/user_peers.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "protocols/wireguard/wg1/user_keys.hpp"
#include "users/allowed_resources.hpp"
#include "users/cleanup_names.hpp"
#include "users/creation_journal.hpp"
#include "users/credential_push.hpp"
#include "users/openvpn_client.hpp"
#include "users/owner_allowance.hpp"
#include "users/username_tools.hpp"

namespace tarvo::users {
namespace {

namespace fs = std::filesystem;
using pyjson::Json;

// A deleted user of this name is still being cleaned up, and the clean-up goes by name.
constexpr const char* kNameUnderCleanup = "Username exists.";
constexpr const char* kInvalidL2tpPassword =
    "Invalid L2TP password: quotes, colons and control characters are not allowed.";
constexpr const char* kInvalidCiscoPassword =
    "Invalid Cisco password: quotes, colons and control characters are not allowed.";

// What a reply says of a database failure; the database's own text goes to the log only.
constexpr const char* kDatabaseError = "Database error (details in the panel log).";

std::string name_exists(const std::string& username) {
  return "Username '" + username + "' already exists.";
}

// Creations of one name run one after another: the second sees whether the first stored the
// user before it runs the client script, whose certificate and files go by the name. Held across
// the script's run by design; creations of other names never wait for it.
exec::KeyLocks& creation_name_locks() {
  static exec::KeyLocks locks;
  return locks;
}

std::mutex g_hook_mutex;
ProvisionStepHook g_hook;

void step_done(std::string_view step) {
  ProvisionStepHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(step);
}

Json result(const std::string& username, std::optional<std::string> error = std::nullopt) {
  Json out = {{"success", !error.has_value()}, {"username", username}};
  if (error) out["error"] = std::move(*error);
  return out;
}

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

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Refused by the safe-credential rule, or too long for its column.
bool unfit_password(const std::optional<std::string>& password) {
  if (!core::is_safe_credential(password)) return true;
  return password && code_points(*password) > CREDENTIAL_COLUMN_LENGTH;
}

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

using Plan = CreationPlan;

Plan plan_of(const NewUserRequest& request) {
  Plan plan{.enable_openvpn = request.enable_openvpn,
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

template <class Keep>
void keep_only(std::vector<std::string>& items, Keep keep) {
  items.erase(
      std::remove_if(items.begin(), items.end(), [&](const std::string& s) { return !keep(s); }),
      items.end());
}

// Applies a sub-admin's limits to the plan; the refusal text when the sub-admin is full.
std::optional<std::string> restrict_to(db::UnitOfWork& uow, const core::SubAdmin& sub_admin,
                                       Plan& plan) {
  if (sub_admin.max_users_limit &&
      core::count_users_of(uow, sub_admin.id) >= *sub_admin.max_users_limit) {
    return SUB_ADMIN_LIMIT_EXCEEDED;
  }
  narrow_to_sub_admin(uow, sub_admin, plan);
  return std::nullopt;
}

std::string expiry_text(const NewUserRequest& request) {
  if (request.expiry_date) return timeutil::strftime(*request.expiry_date, "%Y-%m-%d");
  if (request.activation_type == "flexible_days") {
    return (request.pending_days ? std::to_string(*request.pending_days) : "None") +
           " days (flexible)";
  }
  return "Unlimited";
}

std::string creation_details(const NewUserRequest& request, const Plan& plan,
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

struct Performer {
  std::string text;
  std::optional<int64_t> sub_admin_id;
};

Performer performer_of(db::UnitOfWork& uow, std::optional<int64_t> sub_admin_id) {
  if (!sub_admin_id) return {"Main Admin", std::nullopt};
  if (auto sub_admin = core::sub_admins().get(uow, *sub_admin_id)) {
    return {"Sub-Admin: " + sub_admin->username, sub_admin->id};
  }
  return {"System", std::nullopt};
}

// Moves a file, copying across file systems.
void move_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::remove(from);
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

// What one call has done so far, for the undo.
struct Progress {
  std::vector<std::string> created_files{};
  bool user_committed_to_db = false;
  bool script_ran = false;  // the client script made a client (and its profile) in this call
  bool wg1_peer_added = false;
  bool credentials_pushed = false;
  core::User row{};
};

class Provisioning {
 public:
  Provisioning(db::Database& db, httpclient::Client& node_session, const NewUserRequest& request)
      : db_(db), node_session_(node_session), request_(request), uow_(db) {}

  Json run();

 private:
  void provision();
  void create_row(const std::string& node_text);
  void write_local_credentials();
  void add_wg1();
  void add_wg_instances();
  void add_singbox();
  void push_credentials();
  std::string database_failure_text();
  Json undo(const std::string& error);
  void undo_row(const std::string& error);
  void undo_node_side();

  db::Database& db_;
  httpclient::Client& node_session_;
  const NewUserRequest& request_;
  db::UnitOfWork uow_;
  Plan plan_{};
  OpenvpnClientFiles client_{};
  Progress progress_{};
};

Json Provisioning::run() {
  const std::string& username = request_.username;
  plan_ = plan_of(request_);
  if (request_.sub_admin_id_to_assign) {
    if (auto sub_admin = core::sub_admins().get(uow_, *request_.sub_admin_id_to_assign)) {
      if (auto refusal = restrict_to(uow_, *sub_admin, plan_)) return result(username, refusal);
    }
  }
  if (auto reason = core::unsafe_username_reason(username)) return result(username, *reason);
  if (name_under_cleanup(username)) return result(username, kNameUnderCleanup);
  if (plan_.enable_l2tp && unfit_password(plan_.l2tp_password)) {
    return result(username, kInvalidL2tpPassword);
  }
  if (plan_.enable_cisco && unfit_password(plan_.cisco_password)) {
    return result(username, kInvalidCiscoPassword);
  }
  uow_.release();  // no connection is held while another creation of the name runs
  exec::KeyLocks::Guard name_hold = creation_name_locks().lock(username);
  if (username_taken(uow_, username)) return result(username, name_exists(username));
  // Nothing changes on the server for a user the database would refuse to store now.
  try {
    db::check_write();
  } catch (const db::WritesRefused& e) {
    return result(username, e.what());
  }
  client_ = openvpn_client_files(username);
  // No connection is kept while the client script runs.
  uow_.release();
  // In the journal from before the first change to the server until the user is stored or
  // undone, for the next start to undo what a killed process left.
  std::optional<CreationJournalEntry> journal;
  try {
    journal.emplace(username);
  } catch (const CreationJournalError& e) {
    log::error("Creation of {} refused: {}", username, e.what());
    return result(username, std::string("Creation journal error: ") + e.what());
  }
  try {
    provision();
  } catch (const db::CommitOutcomeUnknown& e) {
    // Undone, a stored row would be left without its client; kept, a row that was not stored
    // leaves the client behind: the name stays in the journal, and the next start keeps the
    // user when its row is there and undoes the creation when it is not.
    log::error(
        "Creation of {}: whether its row was stored cannot be told ({}); the next start "
        "settles it",
        username, e.what());
    journal->keep();
    return result(username, kDatabaseError);
  } catch (const soci::soci_error& e) {
    log::error("Database error while creating {}: {}", username, e.what());
    return undo(database_failure_text());
  } catch (const std::exception& e) {
    return undo(db::shown_error_text(e));
  }
  return result(username);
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
  files::ensure_dir(OVPN_FILES_DIR, 0700);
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
  if (!request_.sync_secrets) return;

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
  core::users().insert(uow_, row);
  // A commit whose answer was lost with its connection counts as the server carried it out.
  db::commit_settled(uow_);
  progress_.user_committed_to_db = true;
  step_done("row");

  if (plan_.enable_openvpn) {
    files::ensure_dir(CCD_DIR, 0755);
    files::replace(client_.ccd_file, "", 0644);
    progress_.created_files.push_back(client_.ccd_file);
    step_done("ccd");
  }

  Performer performer = performer_of(uow_, request_.sub_admin_id_to_assign);
  core::log_user_action(
      uow_, nullptr, request_.username, "CREATE", creation_details(request_, plan_, node_text),
      {.performed_by = performer.text, .sub_admin_id_value = performer.sub_admin_id});
  step_done("audit");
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

// The name stored meanwhile by another writer, or the plain database error.
std::string Provisioning::database_failure_text() {
  try {
    uow_.release();
    if (username_taken(uow_, request_.username)) return name_exists(request_.username);
  } catch (const std::exception&) {
  }
  return kDatabaseError;
}

Json Provisioning::undo(const std::string& error) {
  const std::string& username = request_.username;
  log::error("ERROR provisioning {}: {}. Cleaning up...", username, error);
  // A failed statement may have left the transaction or the connection unusable.
  uow_.release();
  for (const std::string& path : progress_.created_files) {
    fs::remove(paths::real(path));
  }
  // A profile the script made in this call and that was not moved yet holds the revoked key.
  if (progress_.script_ran) fs::remove(paths::real(client_.script_profile));
  revoke_openvpn_client(client_);
  if (progress_.user_committed_to_db) {
    {
      std::lock_guard lock(db_write_lock());
      undo_row(error);
    }
    undo_node_side();
  }
  return result(username, error);
}

void Provisioning::undo_row(const std::string& error) {
  const std::string& username = request_.username;
  auto row = core::users().first(uow_, "WHERE username = :u", {{"u", username}});
  if (!row) return;
  for (const std::string& name : plan_.wg_instances) {
    if (name == "wg1") continue;
    try {
      auto credentials = wireguard::wg_instance_get_user_credentials(name, username);
      wireguard::manage_wg_user_local(name, username, "", "", "delete", true);
      std::optional<std::string> key;
      if (credentials) key = credentials->public_key;
      wireguard::sync_wg_instance_peer_action_to_nodes(db_, node_session_, username, name, "delete",
                                                       key);
    } catch (const std::exception&) {
    }
  }
  for (const std::string& tag : plan_.singbox_tags) {
    try {
      singbox::sync_singbox_user_to_nodes(db_, node_session_, username, tag, std::nullopt,
                                          "delete");
    } catch (const std::exception&) {
    }
  }
  Performer performer = performer_of(uow_, request_.sub_admin_id_to_assign);
  core::log_user_action(
      uow_, nullptr, username, "CREATE_FAILED", "Failed to create user: " + error,
      {.performed_by = performer.text, .sub_admin_id_value = request_.sub_admin_id_to_assign});
  core::users().remove(uow_, row->id);
  uow_.commit();
  l2tp_cisco::manage_l2tp_user_local_single(username, std::nullopt, "delete");
  l2tp_cisco::manage_cisco_user_local_single(username, std::nullopt, "delete");
}

// The wg1 peer added on the main server and the credentials already sent to the nodes go too.
void Provisioning::undo_node_side() {
  const std::string& username = request_.username;
  const core::User& row = progress_.row;
  if (progress_.wg1_peer_added) {
    wireguard::manage_wg1_user_local_single(db_, username, row.wg1_public_key.value_or(""),
                                            row.wg1_ip.value_or(""), "delete");
  }
  if (progress_.credentials_pushed) {
    std::optional<std::string> wg1_key;
    if (plan_.enable_wg1) wg1_key = row.wg1_public_key;
    sync_single_credential_to_nodes(db_, node_session_, username, std::nullopt, std::nullopt,
                                    "delete", numeric_ids(plan_.node_ids), wg1_key,
                                    plan_.enable_wg1 ? row.wg1_ip : std::nullopt);
  }
}

}  // namespace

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

std::mutex& db_write_lock() {
  static std::mutex lock;
  return lock;
}

void set_provision_step_hook(ProvisionStepHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

pyjson::Json create_and_provision_user(db::Database& db, httpclient::Client& node_session,
                                       const NewUserRequest& request) {
  Provisioning provisioning(db, node_session, request);
  return provisioning.run();
}

}  // namespace tarvo::users
