// What a stored user edit does on the main server: the user's OpenVPN client file, L2TP and
// Cisco lines, wg1 peer and instance peers as the stored row says (the local application), then,
// for a user who is not enabled, every entry and session taken away again, and for an enabled
// one the sessions of the protocols switched off (the local removal).
#include <algorithm>

#include "base/files.hpp"
#include "nodes/target_nodes.hpp"
#include "protocols/l2tp_cisco/disconnect.hpp"
#include "protocols/singbox/disconnect.hpp"
#include "protocols/singbox/user_sync.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "protocols/wireguard/instances/user_peers.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "users/edit/steps.hpp"
#include "users/local_credentials.hpp"
#include "users/main_disconnect.hpp"
#include "users/node_disconnect.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

constexpr const char* kWg1 = "wg1";

std::string text_of(const std::optional<std::string>& text) {
  return text.value_or("");
}

// The first non-empty of two texts.
std::string first_set(const std::string& preferred, const std::optional<std::string>& other) {
  return preferred.empty() ? text_of(other) : preferred;
}

// The instance names of the row, "wg1" left out (its peer follows enable_wg1).
std::vector<std::string> instance_names(const core::User& user) {
  std::vector<std::string> names = stored_names(user.allowed_wg_instances);
  std::erase(names, kWg1);
  return names;
}

// Adds the parts left undone to the edit's failures, each told once.
void tell(EditRun& run, const std::vector<std::string>& failures) {
  for (const std::string& failure : failures) {
    if (std::find(run.failures.begin(), run.failures.end(), failure) == run.failures.end()) {
      run.failures.push_back(failure);
    }
  }
}

void apply_openvpn_file(const EditRun& run) {
  const core::User& user = run.user;
  if (run.is_user_enabled_now && user.enable_openvpn) {
    files::ensure_dir(CCD_DIR, 0755);
    files::replace(openvpn_client_files(user.username).ccd_file, "");
  } else {
    remove_ccd_file(user.username);
  }
  if (run.is_user_enabled_now && !user.enable_openvpn) send_delete_ccd_to_online_nodes(run);
}

void apply_instance_peers(EditRun& run) {
  const std::string& username = run.user.username;
  for (const std::string& wg_name : instance_names(run.user)) {
    if (!wireguard::ensure_user_wg_instance_credentials(run.uow, run.user, wg_name)) continue;
    std::optional<wireguard::WgInstanceCredentials> creds =
        wireguard::wg_instance_get_user_credentials(wg_name, username);
    if (!creds) continue;
    wireguard::manage_wg_user_local(wg_name, username, creds->public_key, creds->allowed_ip, "add");
    wireguard::sync_wg_instance_peer_action_to_nodes(
        run.services.db, run.services.node_session, username, wg_name, "add", creds->public_key,
        creds->allowed_ip, nodes::wg_target_node_ids_for_user(run.uow, &run.user));
  }
}

// Drops the live sessions of the protocols the enabled user is switched off for.
void disconnect_switched_off(const EditRun& run) {
  const core::User& user = run.user;
  if (!user.enable_openvpn) disconnect_user(run.services.db, user.username);
  if (!user.enable_l2tp) l2tp_cisco::disconnect_l2tp_user_local(user.username);
  if (!user.enable_cisco) l2tp_cisco::disconnect_cisco_user(user.username);
  if (!user.enable_openvpn || !user.enable_l2tp || !user.enable_cisco) {
    disconnect_user_on_all_nodes(run.services.db, run.services.node_session, user.username);
  }
}

// Takes the user that is not enabled out of everything on the main server and the servers that
// host its instances and inbounds, then drops its sessions everywhere.
void remove_everywhere(EditRun& run) {
  const core::User& user = run.user;
  const std::string& username = user.username;
  db::Database& db = run.services.db;
  httpclient::Client& client = run.services.node_session;
  remove_ccd_file(username);
  tell(run, remove_local_l2tp_cisco(username));
  if (!run.old_wg_public_key.empty() || !text_of(user.wg1_public_key).empty()) {
    wireguard::manage_wg1_user_local_single(db, username,
                                            first_set(run.old_wg_public_key, user.wg1_public_key),
                                            first_set(run.old_wg_ip, user.wg1_ip), "delete");
  }
  for (const std::string& wg_name : instance_names(user)) {
    std::optional<wireguard::WgInstanceCredentials> creds =
        wireguard::wg_instance_get_user_credentials(wg_name, username);
    wireguard::manage_wg_user_local(wg_name, username, "", "", "delete");
    std::optional<std::string> key;
    if (creds) key = creds->public_key;
    wireguard::sync_wg_instance_peer_action_to_nodes(db, client, username, wg_name, "delete", key);
  }
  for (const std::string& tag : stored_names(user.allowed_singbox_inbounds)) {
    singbox::sync_singbox_user_to_nodes(db, client, username, tag, std::nullopt, "delete");
  }
  disconnect_user(db, username);
  l2tp_cisco::disconnect_l2tp_user_local(username);
  l2tp_cisco::disconnect_cisco_user(username);
  singbox::disconnect_singbox_user(db, client, username, user.allowed_singbox_inbounds);
  disconnect_user_on_all_nodes(db, client, username);
}

}  // namespace

std::optional<std::string> apply_locally(EditRun& run) {
  const core::User& user = run.user;
  const std::string& username = user.username;
  apply_openvpn_file(run);
  // The row is stored already: a file that does not take the user is told beside the edit.
  tell(run, apply_local_l2tp_cisco(user));
  if (user.enable_wg1) {
    // The row is stored already: a main server whose wg1 does not take the peer is told beside
    // the edit, and the nodes are still brought in line.
    if (!wireguard::manage_wg1_user_local_single(
            run.services.db, username, text_of(user.wg1_public_key), text_of(user.wg1_ip), "add")) {
      run.failures.push_back(
          "WireGuard could not be updated: the main server's wg1 did not take the user's peer "
          "(the panel's log says why).");
    }
  } else if (!run.old_wg_public_key.empty() || !text_of(user.wg1_public_key).empty()) {
    wireguard::manage_wg1_user_local_single(run.services.db, username,
                                            first_set(run.old_wg_public_key, user.wg1_public_key),
                                            first_set(run.old_wg_ip, user.wg1_ip), "delete");
  }
  apply_instance_peers(run);
  return std::nullopt;
}

void remove_locally(EditRun& run) {
  if (run.is_user_enabled_now) {
    disconnect_switched_off(run);
  } else {
    remove_everywhere(run);
  }
}

}  // namespace tarvo::users
