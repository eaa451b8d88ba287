#include "protocols/wireguard/instances/push.hpp"

#include <stdexcept>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "nodes/absent_nodes.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/ssh.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"

namespace tarvo::wireguard {
namespace {

std::vector<core::Node> online_nodes(db::UnitOfWork& uow) {
  return core::nodes().select(uow, "WHERE status = :s", {{"s", std::string("online")}});
}

std::string node_name(const core::Node& node) {
  return node.name.empty() ? "?" : node.name;
}

}  // namespace

std::optional<pyjson::Json> WgAgentReply::first_result() const {
  if (!body || !body->is_object()) return std::nullopt;
  auto results = body->find("results");
  if (results == body->end() || !results->is_array() || results->empty()) return std::nullopt;
  if (!results->front().is_object()) return std::nullopt;
  return results->front();
}

WgAgentReply wg_post_agent_command(httpclient::Client& client, const std::string& address,
                                   const pyjson::Json& command, std::chrono::seconds timeout) {
  httpclient::Request request;
  request.method = "POST";
  request.url = nodes::agent_url(address, "/");
  request.set_json_text(pyjson::dumps(pyjson::Json{{"commands", pyjson::Json::array({command})}}));
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  request.deadline = 2 * timeout;
  httpclient::Response response = client.send(request);
  WgAgentReply reply;
  if (!response.answered()) {
    reply.error = response.error_text.empty() ? "no answer" : response.error_text;
    return reply;
  }
  reply.status = response.status;
  try {
    reply.body = pyjson::loads(response.body);
  } catch (const std::exception& e) {
    reply.error = e.what();
  }
  return reply;
}

pyjson::Json wg_instance_peer_list(const pyjson::Json& peers,
                                   const std::optional<UsernameSet>& allowed_usernames) {
  pyjson::Json list = pyjson::Json::array();
  for (const auto& [username, entry] : peers.items()) {
    if (!wg_entry_is_peer(entry)) continue;
    if (allowed_usernames && !allowed_usernames->contains(username)) continue;
    std::string key = pytext::strip(wg_entry_text(entry, "public_key"));
    std::string address = pytext::strip(wg_entry_address(entry));
    if (key.empty() || address.empty()) continue;
    list.push_back({{"username", username}, {"public_key", key}, {"allowed_ips", address}});
  }
  return list;
}

bool sync_wg_peers_to_node(httpclient::Client& client, const std::string& instance_name,
                           const core::Node& node,
                           const std::optional<UsernameSet>& allowed_usernames) {
  try {
    std::optional<pyjson::Json> peers = wg_instance_load_peers(instance_name);
    if (!peers) return false;
    pyjson::Json command = {{"command", "wg_instance_sync_peers"},
                            {"instance", instance_name},
                            {"peers", wg_instance_peer_list(*peers, allowed_usernames)},
                            {"remove_unknown", true}};
    std::string address = nodes::get_node_agent_ip(node);
    if (address.empty()) return false;
    WgAgentReply reply = wg_post_agent_command(client, address, command,
                                               std::chrono::seconds(WG_INSTANCE_SYNC_TIMEOUT));
    if (reply.status == 0) throw std::runtime_error(reply.error);
    if (reply.status != 200) return false;
    if (!reply.body) throw std::runtime_error(reply.error);
    std::optional<pyjson::Json> first = reply.first_result();
    if (!first) return false;
    auto success = first->find("success");
    return success != first->end() && pytext::truthy(*success);
  } catch (const std::exception& e) {
    log::error("sync_wg_peers_to_node failed for {}/{}: {}", log::shown(instance_name),
               log::shown(node_name(node)), e.what());
    return false;
  }
}

std::vector<core::Node> wg_instance_hosting_nodes(db::UnitOfWork& uow,
                                                  const std::vector<core::Node>& online,
                                                  const std::string& instance_name) {
  std::set<std::string> servers;
  std::optional<core::WireGuardInstance> instance =
      core::wireguard_instances().first(uow, "WHERE name = :n ORDER BY id", {{"n", instance_name}});
  if (instance) {
    for (std::string& server : core::wireguard_servers().servers_of(uow, instance->id)) {
      servers.insert(std::move(server));
    }
  }
  std::vector<core::Node> hosting;
  for (const core::Node& node : online) {
    if (servers.contains("node_" + std::to_string(node.id))) hosting.push_back(node);
  }
  return hosting;
}

bool sync_all_wg_peers_to_all_nodes(
    db::Database& db, httpclient::Client& client, const std::string& instance_name,
    const std::optional<std::map<int64_t, UsernameSet>>& allowed_usernames_by_node) {
  try {
    std::vector<core::Node> targets;
    {
      db::UnitOfWork uow(db);
      std::vector<core::Node> online = online_nodes(uow);
      if (online.empty()) return true;
      targets = wg_instance_hosting_nodes(uow, online, instance_name);
    }
    std::vector<std::function<void()>> tasks;
    for (const core::Node& node : targets) {
      tasks.emplace_back([&, node] {
        std::optional<UsernameSet> filter;
        if (allowed_usernames_by_node) {
          auto it = allowed_usernames_by_node->find(node.id);
          if (it != allowed_usernames_by_node->end()) filter = it->second;
        }
        sync_wg_peers_to_node(client, instance_name, node, filter);
      });
    }
    if (!tasks.empty()) exec::run_bounded(WG_INSTANCE_PUSH_POOL, std::move(tasks));
    return true;
  } catch (const std::exception& e) {
    log::error("sync_all_wg_peers_to_all_nodes failed for {}: {}", log::shown(instance_name),
               e.what());
    return false;
  }
}

pyjson::Json wg_instance_peer_action_command(const std::string& instance_name,
                                             const std::string& action, const std::string& username,
                                             const std::optional<std::string>& public_key,
                                             const std::optional<std::string>& allowed_ip) {
  pyjson::Json allowed = nullptr;
  if (allowed_ip && !allowed_ip->empty()) {
    std::string ip = pytext::strip(*allowed_ip);
    allowed = wg_host_prefix(ip);
  }
  return {{"command", "wg_instance_peer_action"},
          {"instance", instance_name},
          {"action", action},
          {"username", username},
          {"public_key", public_key ? pyjson::Json(*public_key) : pyjson::Json(nullptr)},
          {"allowed_ips", allowed}};
}

bool sync_wg_instance_peer_action_to_nodes(
    db::Database& db, httpclient::Client& client, const std::string& username,
    const std::string& instance_name, const std::string& action,
    const std::optional<std::string>& public_key, const std::optional<std::string>& allowed_ip,
    const std::optional<std::vector<std::string>>& target_node_ids) {
  try {
    std::vector<pyjson::Json> records;
    {
      db::UnitOfWork uow(db);
      std::vector<core::Node> selected;
      if (!target_node_ids) {
        selected = online_nodes(uow);
      } else {
        std::set<int64_t> ids;
        for (const std::string& id : *target_node_ids) {
          if (!pytext::isdecimal(id)) continue;
          if (std::optional<int64_t> value = pytext::to_int(id)) ids.insert(*value);
        }
        if (!ids.empty()) {
          for (core::Node& node : online_nodes(uow)) {
            if (ids.contains(node.id)) selected.push_back(std::move(node));
          }
        }
      }
      if (instance_name != "wg1" && !selected.empty()) {
        selected = wg_instance_hosting_nodes(uow, selected, instance_name);
      }
      for (const core::Node& node : selected) {
        std::string ip = nodes::get_node_agent_ip(node);
        if (!ip.empty()) records.push_back({{"ip", ip}, {"name", node.name}});
      }
    }
    // The nodes that are not online are not sent to: they are owed the change.
    nodes::keep_for_absent_nodes(db, {username}, {"wg_instance_peer_action"});
    if (records.empty()) return true;
    pyjson::Json commands = pyjson::Json::array(
        {wg_instance_peer_action_command(instance_name, action, username, public_key, allowed_ip)});
    std::vector<std::function<void()>> tasks;
    for (const pyjson::Json& record : records) {
      tasks.emplace_back([&client, &commands, record] {
        try {
          nodes::send_command_to_node_agent(client, record, commands);
        } catch (...) {
        }
      });
    }
    exec::run_bounded(WG_INSTANCE_PUSH_POOL, std::move(tasks));
    return true;
  } catch (const std::exception& e) {
    log::error("sync_wg_instance_peer_action_to_nodes failed for {}/{}: {}",
               log::shown(instance_name), log::shown(username), e.what());
    return false;
  }
}

bool sync_wg_instance_peer_action_to_nodes(db::Database& db, httpclient::Client& client,
                                           const std::string& username,
                                           const std::string& instance_name,
                                           const std::string& action,
                                           const std::optional<std::string>& public_key,
                                           const std::optional<std::string>& allowed_ip,
                                           const std::vector<int64_t>& target_node_ids) {
  std::vector<std::string> ids;
  for (int64_t id : target_node_ids) ids.push_back(std::to_string(id));
  return sync_wg_instance_peer_action_to_nodes(db, client, username, instance_name, action,
                                               public_key, allowed_ip, ids);
}

}  // namespace tarvo::wireguard
