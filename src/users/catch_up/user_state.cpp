#include "users/catch_up/user_state.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>

#include "base/files.hpp"
#include "base/pytext.hpp"
#include "db/model.hpp"
#include "nodes/target_nodes.hpp"
#include "protocols/singbox/user_sync.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "protocols/wireguard/user_validity.hpp"
#include "users/credential_push.hpp"
#include "users/node_sync.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

bool has_text(const std::optional<std::string>& value) {
  return value && !value->empty();
}

bool names_kind_of(const std::set<std::string>& kinds, std::string_view prefix) {
  return std::any_of(kinds.begin(), kinds.end(),
                     [&](const std::string& kind) { return kind.starts_with(prefix); });
}

// The row's own rule for the nodes: any disable end (a past one too) or an expiry at or before
// now takes the user out of service.
bool in_service_now(const core::User& row, const timeutil::DateTime& now) {
  return !row.disabled_until && !(row.expiry_date && *row.expiry_date <= now);
}

std::string file_text(const std::string& path, const std::string& missing) {
  std::optional<std::string> bytes = files::read(path);
  return bytes ? pytext::decode_replace(*bytes) : missing;
}

Json credential_line(const char* command, const std::string& username,
                     const std::optional<std::string>& password) {
  Json line = node_user_command(command, username);
  line["password"] = password ? Json(*password) : Json(nullptr);
  line["action"] = password ? "add" : "delete";
  return line;
}

Json protocol_kill(const std::string& username, const char* protocol) {
  Json kill = node_user_command("kill", username);
  kill["protocol"] = protocol;
  return kill;
}

Json wg1_peer(const std::string& username, const std::string& key,
              const std::optional<std::string>& address) {
  Json peer = node_user_command("wg1_peer_action", username);
  peer["public_key"] = key;
  peer["allowed_ips"] = address ? Json(wireguard::wg_host_prefix(pytext::strip(*address))) : Json();
  peer["action"] = address ? "update" : "delete";
  peer["reset_first"] = false;
  return peer;
}

void append_openvpn(Json& commands, const NodeStateContext& context, const core::User& row) {
  const std::string& username = row.username;
  if (!row.enable_openvpn) {
    commands.push_back(node_user_command("delete_ccd", username));
    return;
  }
  const OpenvpnClientFiles files = openvpn_client_files(username);
  if (std::optional<std::string> profile = files::read(files.stored_profile)) {
    Json upload = node_user_command("upload_ovpn", username);
    upload["ovpn_content"] = node_profile_text(pytext::decode_replace(*profile), context.node);
    commands.push_back(std::move(upload));
  }
  Json ccd = node_user_command("upload_ccd", username);
  ccd["content"] = file_text(files.ccd_file, "");
  commands.push_back(std::move(ccd));
  commands.push_back(node_user_command("enable_user", username));
}

// The user's L2TP, Cisco and wg1 while in service on the node.
void append_credentials(Json& commands, const NodeStateContext& context, const core::User& row) {
  const std::string& username = row.username;
  for (auto [command, on, password, protocol] :
       {std::tuple{"l2tp_single_action", row.enable_l2tp, &row.l2tp_password, "L2TP"},
        std::tuple{"cisco_single_action", row.enable_cisco, &row.cisco_password, "CISCO"}}) {
    if (on && has_text(*password)) {
      commands.push_back(credential_line(command, username, *password));
    } else {
      commands.push_back(credential_line(command, username, std::nullopt));
      commands.push_back(protocol_kill(username, protocol));
    }
  }
  const bool wg1 = row.enable_wg1 && has_text(row.wg1_public_key) && has_text(row.wg1_ip) &&
                   wireguard::wg_user_currently_valid(row, context.now);
  commands.push_back(
      wg1_peer(username, row.wg1_public_key.value_or(""), wg1 ? row.wg1_ip : std::nullopt));
}

// The user's entries on the instances and inbounds the node hosts; `serves` when it may use them.
void append_hosted(Json& commands, const NodeStateContext& context, const std::string& username,
                   const core::User* row, bool serves, const std::set<std::string>& kinds) {
  const bool valid = serves && row && wireguard::wg_user_currently_valid(*row, context.now);
  if (names_kind_of(kinds, "wg_instance_")) {
    const std::vector<std::string> allowed =
        row ? singbox::singbox_allowed_tags(row->allowed_wg_instances) : std::vector<std::string>{};
    for (const std::string& instance : context.wg_instances) {
      std::optional<wireguard::WgInstanceCredentials> creds =
          wireguard::wg_instance_get_user_credentials(instance, username);
      const bool on =
          valid && creds && std::find(allowed.begin(), allowed.end(), instance) != allowed.end();
      std::optional<std::string> key;
      if (creds) key = creds->public_key;
      commands.push_back(wireguard::wg_instance_peer_action_command(
          instance, on ? "add" : "delete", username, key,
          on ? std::optional<std::string>(creds->allowed_ip) : std::nullopt));
    }
  }
  if (names_kind_of(kinds, "singbox_")) {
    const std::vector<std::string> allowed =
        row ? singbox::singbox_allowed_tags(row->allowed_singbox_inbounds)
            : std::vector<std::string>{};
    for (const core::SingboxInbound& inbound : context.inbounds) {
      std::optional<std::string> credential;
      if (valid && row->enable_singbox &&
          std::find(allowed.begin(), allowed.end(), inbound.tag) != allowed.end()) {
        credential = singbox::singbox_credential_for(*row, inbound.type);
      }
      if (has_text(credential)) {
        commands.push_back(singbox::singbox_user_action_command(
            username, inbound.tag, credential, "add", singbox::singbox_inbound_flow(inbound)));
      } else {
        commands.push_back(singbox::singbox_user_action_command(username, inbound.tag, std::nullopt,
                                                                "delete", std::nullopt));
      }
    }
    if (!serves) commands.push_back(node_user_command("singbox_kill_user", username));
  }
}

bool hosted_on(db::UnitOfWork& uow, const core::ServerAssociation& servers, int64_t object_id,
               const std::string& server) {
  const std::vector<std::string> hosts = servers.servers_of(uow, object_id);
  return std::find(hosts.begin(), hosts.end(), server) != hosts.end();
}

}  // namespace

NodeStateContext node_state_context(db::Database& db, const core::Node& node) {
  NodeStateContext context{node, timeutil::now_local(), {}, {}};
  const std::string server = "node_" + std::to_string(node.id);
  db::UnitOfWork uow(db);
  for (core::SingboxInbound& inbound :
       core::singbox_inbounds().select(uow, "WHERE is_active = :a ORDER BY id", {{"a", true}})) {
    if (hosted_on(uow, core::singbox_servers(), inbound.id, server)) {
      context.inbounds.push_back(std::move(inbound));
    }
  }
  for (const core::WireGuardInstance& instance :
       core::wireguard_instances().select(uow, "WHERE is_active = :a ORDER BY id", {{"a", true}})) {
    if (instance.is_default.value_or(false) || instance.name == "wg1") continue;
    if (hosted_on(uow, core::wireguard_servers(), instance.id, server)) {
      context.wg_instances.push_back(instance.name);
    }
  }
  return context;
}

Json user_state_commands(const NodeStateContext& context, const std::string& username,
                         const std::optional<core::User>& row, const std::set<std::string>& kinds) {
  Json commands = Json::array();
  const bool allowed =
      row && nodes::parse_allowed_node_ids(row->allowed_nodes).contains(context.node.id);
  const bool serves = allowed && in_service_now(*row, context.now);
  if (serves) {
    append_openvpn(commands, context, *row);
    append_credentials(commands, context, *row);
  } else if (allowed) {
    // As a disable takes the user off a node.
    for (const char* command : {"disable_user", "kill", "delete_ccd"}) {
      commands.push_back(node_user_command(command, username));
    }
    commands.push_back(credential_line("l2tp_single_action", username, std::nullopt));
    commands.push_back(credential_line("cisco_single_action", username, std::nullopt));
    commands.push_back(wg1_peer(username, row->wg1_public_key.value_or(""), std::nullopt));
  } else {
    commands.push_back(node_user_command("delete_user_completely", username));
  }
  append_hosted(commands, context, username, row ? &*row : nullptr, serves, kinds);
  return commands;
}

}  // namespace tarvo::users
