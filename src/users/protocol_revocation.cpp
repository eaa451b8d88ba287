#include "users/protocol_revocation.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <thread>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/disconnect.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/singbox/user_sync.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "users/credential_push.hpp"
#include "users/main_disconnect.hpp"
#include "users/node_sync.hpp"

namespace tarvo::users {
namespace {

std::atomic<int> g_in_flight{0};

std::optional<core::User> load_user(db::Database& db, const std::string& username) {
  db::UnitOfWork uow(db);
  return core::users().first(uow, "WHERE username = :u", {{"u", username}});
}

std::vector<int64_t> every_node_id(db::Database& db) {
  db::UnitOfWork uow(db);
  std::vector<int64_t> ids;
  for (const db::Row& row : db::query(uow, "SELECT id FROM node ORDER BY id"))
    ids.push_back(row.integer("id").value());
  return ids;
}

// The stored password of a protocol the user keeps; nothing for the revoked one or one the
// user does not have on.
std::optional<std::string> kept_password(bool kept, const std::optional<std::string>& password) {
  return kept ? password : std::nullopt;
}

// L2TP, Cisco or wg1 taken off the nodes, the other two of them left as they are.
void revoke_credential_on_nodes(db::Database& db, httpclient::Client& node_session,
                                const std::string& username, const std::string& protocol) {
  const std::optional<core::User> user = load_user(db, username);
  if (!user) {
    if (protocol != "wg1")
      sync_single_credential_to_nodes(db, node_session, username, std::nullopt, std::nullopt,
                                      "delete");
    return;
  }
  const bool wg1 = protocol == "wg1";
  sync_single_credential_to_nodes(
      db, node_session, username,
      kept_password(protocol != "l2tp" && user->enable_l2tp, user->l2tp_password),
      kept_password(protocol != "cisco" && user->enable_cisco, user->cisco_password), "update",
      every_node_id(db), wg1 ? user->wg1_public_key : std::nullopt,
      wg1 ? user->wg1_ip : std::nullopt, wg1 ? std::optional<std::string>("delete") : std::nullopt);
}

void revoke_singbox_on_servers(db::Database& db, httpclient::Client& node_session,
                               const std::string& username) {
  const std::optional<core::User> user = load_user(db, username);
  if (!user || !user->allowed_singbox_inbounds || user->allowed_singbox_inbounds->empty()) return;
  std::optional<pyjson::Json> tags;
  try {
    tags = pyjson::loads(*user->allowed_singbox_inbounds);
  } catch (const std::exception&) {
    return;
  }
  if (!tags->is_array()) return;
  for (const pyjson::Json& tag : *tags) {
    if (tag.is_string())
      singbox::sync_singbox_user_to_nodes(db, node_session, username, tag.get<std::string>(),
                                          std::nullopt, "delete");
  }
}

}  // namespace

void revoke_protocol_on_main_server(db::Database& db, const std::string& username,
                                    std::string_view protocol) {
  if (protocol == "openvpn") {
    disconnect_user(db, username);
  } else if (protocol == "l2tp") {
    l2tp_cisco::manage_l2tp_user_local_single(username, std::nullopt, "delete");
    l2tp_cisco::disconnect_l2tp_user_local(username);
  } else if (protocol == "cisco") {
    l2tp_cisco::manage_cisco_user_local_single(username, std::nullopt, "delete");
    l2tp_cisco::disconnect_cisco_user(username);
  } else if (protocol == "wg1") {
    wireguard::manage_wg1_user_local_single(db, username, "", "", "delete");
  }
}

void sync_users_to_nodes_for_protocol(db::Database& db, httpclient::Client& node_session,
                                      const std::vector<std::string>& username_list,
                                      const std::string& protocol_type) {
  for (const std::string& username : username_list) {
    try {
      if (protocol_type == "l2tp" || protocol_type == "cisco" || protocol_type == "wg1") {
        revoke_credential_on_nodes(db, node_session, username, protocol_type);
      } else if (protocol_type == "openvpn") {
        sync_user_to_nodes(db, node_session, username, "disable");
      } else if (protocol_type == "singbox") {
        revoke_singbox_on_servers(db, node_session, username);
      }
    } catch (const std::exception& e) {
      log::error("Error syncing {} deletion for user {}: {}", protocol_type, log::shown(username),
                 e.what());
    }
  }
}

void start_protocol_revocation_sync(db::Database& db, httpclient::Client& node_session,
                                    std::vector<std::string> username_list,
                                    std::string protocol_type) {
  exec::run_detached(g_in_flight, [&db, &node_session, names = std::move(username_list),
                                   protocol = std::move(protocol_type)] {
    sync_users_to_nodes_for_protocol(db, node_session, names, protocol);
  });
}

int protocol_revocation_syncs_in_flight() {
  return g_in_flight.load();
}

}  // namespace tarvo::users
