#include "users/auto_sync.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/line_field.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/safe_names.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/ssh.hpp"
#include "nodes/target_nodes.hpp"
#include "protocols/wireguard/user_validity.hpp"
#include "protocols/wireguard/wg1/peer_push.hpp"
#include "users/credential_push.hpp"
#include "users/node_sync.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

struct UserRecord {
  std::string username;
  std::optional<std::string> allowed_nodes;
  bool enable_openvpn = false;
};

struct NodeRecord {
  int64_t id = 0;
  std::string ip;
  std::string ip_address;
  std::string name;
};

const db::Params& online_status() {
  static const db::Params params = {{"s", std::string("online")}};
  return params;
}

bool cooling_down(const std::string& address) {
  return !address.empty() && nodes::in_failure_cooldown(address, timeutil::now());
}

std::string read_text(const std::string& path) {
  std::optional<std::string> bytes = files::read(path);
  return bytes ? pytext::decode_replace(*bytes) : std::string();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The node's wg1 peers made those of the users valid for WireGuard and allowed on it.
void batch_wg_sync(db::Database& db, httpclient::Client& client, int64_t node_id) {
  std::optional<core::Node> node;
  try {
    db::UnitOfWork uow(db);
    node = core::nodes().get(uow, node_id);
  } catch (const std::exception&) {
    node.reset();
  }
  if (!node || cooling_down(nodes::get_node_agent_ip(*node))) return;
  try {
    std::set<std::string> valid;
    {
      db::UnitOfWork uow(db);
      timeutil::DateTime now = timeutil::now_local();
      for (const core::User& user :
           core::users().select(uow, "WHERE enable_wg1 = :w", {{"w", true}})) {
        if (!core::is_safe_username(user.username)) continue;
        if (!wireguard::wg_user_currently_valid(user, now)) continue;
        if (!nodes::parse_allowed_node_ids(user.allowed_nodes).contains(node_id)) continue;
        valid.insert(user.username);
      }
    }
    wireguard::sync_all_wg1_peers_to_node(client, &*node, valid);
  } catch (const std::exception&) {
    // The node simply waits for the next run.
  }
}

// The active users and the online nodes (only `only_node` when given) with an agent address.
void read_active(db::Database& db, std::vector<UserRecord>& users,
                 std::vector<NodeRecord>& nodes_meta, std::optional<int64_t> only_node = {}) {
  try {
    db::UnitOfWork uow(db);
    std::vector<core::Node> online =
        only_node ? core::nodes().select(uow, "WHERE status = :s AND id = :id",
                                         {{"s", std::string("online")}, {"id", *only_node}})
                  : core::nodes().select(uow, "WHERE status = :s", online_status());
    std::vector<core::User> active = core::users().select(
        uow, "WHERE disabled_until IS NULL AND (expiry_date IS NULL OR expiry_date > :now)",
        {{"now", timeutil::now_local()}});
    if (active.empty() || online.empty()) return;
    for (const core::User& user : active) {
      // A name that may not become a file name or a node command is left out.
      if (!core::is_safe_username(user.username)) continue;
      std::optional<std::string> allowed;
      if (user.allowed_nodes && !user.allowed_nodes->empty()) allowed = user.allowed_nodes;
      users.push_back({user.username, allowed, user.enable_openvpn});
    }
    for (const core::Node& node : online) {
      // The address goes on the remote line of every profile sent: one that would break that
      // line keeps the node's batch unsent.
      if (std::optional<std::string> refused =
              line_text::line_refusal(line_text::row_name("node", node.id, node.name), "ip_address",
                                      node.ip_address, line_text::CLIENT_PROFILE)) {
        log::error("Auto-sync of the users to node {} not sent: {}", log::shown(node.name),
                   *refused);
        continue;
      }
      std::string ip = nodes::get_node_agent_ip(node);
      if (!ip.empty()) nodes_meta.push_back({node.id, ip, node.ip_address, node.name});
    }
  } catch (const std::exception&) {
    // What was gathered so far is used.
  }
}

void append_user_commands(const UserRecord& user, const std::vector<NodeRecord>& nodes_meta,
                          std::map<int64_t, pyjson::Json>& node_commands) {
  std::set<int64_t> allowed = strict_allowed_node_ids(user.allowed_nodes);
  std::string ovpn_content, ccd_content;
  if (user.enable_openvpn) {
    OpenvpnClientFiles files = openvpn_client_files(user.username);
    ovpn_content = read_text(files.stored_profile);
    ccd_content = read_text(files.ccd_file);
  }
  for (const NodeRecord& node : nodes_meta) {
    if (!allowed.contains(node.id)) continue;
    pyjson::Json& list = node_commands[node.id];
    if (!user.enable_openvpn) {
      list.push_back(node_user_command("delete_ccd", user.username));
      continue;
    }
    if (!ovpn_content.empty()) {
      pyjson::Json upload = node_user_command("upload_ovpn", user.username);
      upload["ovpn_content"] =
          node.ip_address.empty()
              ? ovpn_content
              : replace_all(ovpn_content, "remote 127.0.0.1", "remote " + node.ip_address);
      list.push_back(std::move(upload));
    }
    if (!ccd_content.empty()) {
      pyjson::Json upload = node_user_command("upload_ccd", user.username);
      upload["content"] = ccd_content;
      list.push_back(std::move(upload));
    }
    list.push_back(node_user_command("enable_user", user.username));
  }
}

void send_chunk(httpclient::Client& client, const std::vector<NodeRecord>& nodes_meta,
                const std::map<int64_t, pyjson::Json>& node_commands) {
  std::vector<std::function<void()>> sends;
  for (const NodeRecord& node : nodes_meta) {
    const pyjson::Json& list = node_commands.at(node.id);
    sends.emplace_back([&client, &node, &list] {
      if (list.empty() || cooling_down(node.ip)) return;
      try {
        pyjson::Json record = {
            {"id", node.id}, {"ip", node.ip}, {"ip_address", node.ip_address}, {"name", node.name}};
        nodes::send_command_to_node_agent(client, record, list);
      } catch (...) {
      }
    });
  }
  exec::run_bounded(AUTO_SYNC_SEND_POOL, std::move(sends));
}

// The users' commands to the nodes, chunk by chunk.
void send_users(httpclient::Client& client, const std::vector<UserRecord>& users,
                const std::vector<NodeRecord>& nodes_meta) {
  if (users.empty() || nodes_meta.empty()) return;
  for (size_t first = 0; first < users.size(); first += AUTO_SYNC_CHUNK_SIZE) {
    std::map<int64_t, pyjson::Json> node_commands;
    for (const NodeRecord& node : nodes_meta) node_commands[node.id] = pyjson::Json::array();
    size_t last = std::min(users.size(), first + AUTO_SYNC_CHUNK_SIZE);
    for (size_t i = first; i < last; ++i) append_user_commands(users[i], nodes_meta, node_commands);
    send_chunk(client, nodes_meta, node_commands);
  }
}

}  // namespace

void auto_sync_node(db::Database& db, httpclient::Client& node_session, int64_t node_id) {
  batch_wg_sync(db, node_session, node_id);
  std::vector<UserRecord> users;
  std::vector<NodeRecord> nodes_meta;
  read_active(db, users, nodes_meta, node_id);
  send_users(node_session, users, nodes_meta);
}

void auto_sync_missing_users_task(db::Database& db, httpclient::Client& node_session) {
  std::vector<int64_t> node_ids;
  {
    db::UnitOfWork uow(db);
    for (const core::Node& node : core::nodes().select(uow, "WHERE status = :s", online_status())) {
      node_ids.push_back(node.id);
    }
  }

  std::vector<std::function<void()>> wg_pushes;
  for (int64_t node_id : node_ids) {
    wg_pushes.emplace_back(
        [&db, &node_session, node_id] { batch_wg_sync(db, node_session, node_id); });
  }
  if (!wg_pushes.empty()) exec::run_bounded(AUTO_SYNC_WG_POOL, std::move(wg_pushes));

  std::vector<UserRecord> users;
  std::vector<NodeRecord> nodes_meta;
  read_active(db, users, nodes_meta);
  send_users(node_session, users, nodes_meta);
}

}  // namespace tarvo::users
