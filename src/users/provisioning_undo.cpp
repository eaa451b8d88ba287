// The undo of a creation that failed: the files it made, its OpenVPN client, its row with an
// audit record of the failure, and what it wrote into the local services and the nodes.
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "core/model/users.hpp"
#include "core/user_log.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/singbox/user_sync.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "protocols/wireguard/instances/user_peers.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "users/credential_push.hpp"
#include "users/openvpn_client.hpp"
#include "users/provisioning.hpp"
#include "users/provisioning_run.hpp"

namespace tarvo::users::provisioning_detail {

namespace fs = std::filesystem;
using pyjson::Json;

Json Provisioning::undo(const std::string& error) {
  const std::string& username = request_.username;
  log::error("ERROR provisioning {}: {}. Cleaning up...", log::shown(username), error);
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

}  // namespace tarvo::users::provisioning_detail
