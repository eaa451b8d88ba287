#include "users/node_disconnect.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/ssh.hpp"
#include "users/credential_push.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

std::vector<pyjson::Json> online_node_records(db::Database& db) {
  std::vector<pyjson::Json> records;
  try {
    db::UnitOfWork uow(db);
    append_online_node_records(uow, records);
  } catch (const std::exception&) {
    // A node list that cannot be read leaves the nodes gathered so far.
  }
  return records;
}

}  // namespace

void append_online_node_records(db::UnitOfWork& uow, std::vector<pyjson::Json>& records) {
  for (const core::Node& node :
       core::nodes().select(uow, "WHERE status = :s", {{"s", std::string("online")}})) {
    std::string ip = nodes::get_node_agent_ip(node);
    if (!ip.empty()) records.push_back({{"id", node.id}, {"ip", ip}, {"name", node.name}});
  }
}

pyjson::Json kill_command(const std::string& username) {
  return node_user_command("kill", username);
}

bool disconnect_user_on_all_nodes(db::Database& db, httpclient::Client& node_session,
                                  const std::string& username) {
  std::vector<pyjson::Json> records = online_node_records(db);
  if (records.empty()) return false;
  std::shared_ptr<const pyjson::Json> commands;
  try {
    // Shared with sends that may outlive this call once the final wait is over.
    commands = std::make_shared<const pyjson::Json>(pyjson::Json::array({kill_command(username)}));
  } catch (const UnsafeUsername& e) {
    log::warning("Disconnecting user {} on the nodes: {}", log::shown(username), e.what());
    return false;
  }
  std::vector<std::function<void()>> sends;
  for (const pyjson::Json& record : records) {
    sends.emplace_back([&node_session, commands, record] {
      try {
        nodes::send_command_to_node_agent(node_session, record, *commands);
      } catch (...) {
      }
    });
  }
  // Each send ends within the channel's time-outs (5 s to connect, 30 s to read, with the
  // connection retries); beyond that and the final wait nobody waits for it.
  const auto send_budget = std::chrono::seconds(5 * 4 + 30) + NODE_DISCONNECT_FINAL_WAIT;
  exec::run_bounded(NODE_DISCONNECT_POOL, std::move(sends), send_budget);
  return true;
}

void kill_user_sessions_on_nodes(db::UnitOfWork& uow, httpclient::Client& node_session,
                                 const std::string& username,
                                 const std::optional<std::vector<int64_t>>& target_node_ids) {
  try {
    std::set<int64_t> ids;
    if (target_node_ids) {
      for (int64_t id : *target_node_ids) {
        if (id >= 0) ids.insert(id);
      }
    }
    if (ids.empty()) return;
    std::vector<core::Node> targets;
    for (core::Node& node :
         core::nodes().select(uow, "WHERE status = :s", {{"s", std::string("online")}})) {
      if (ids.contains(node.id)) targets.push_back(std::move(node));
    }
    if (targets.empty()) return;
    const pyjson::Json commands = pyjson::Json::array({kill_command(username)});
    std::vector<std::function<void()>> sends;
    for (const core::Node& node : targets) {
      sends.emplace_back([&node_session, &commands, &node] {
        nodes::send_command_to_node_agent(node_session, node, commands);
      });
    }
    for (const exec::TaskReport& report :
         exec::run_bounded(NODE_DISCONNECT_POOL, std::move(sends))) {
      if (report.outcome == exec::Outcome::failed) throw std::runtime_error(report.error);
    }
  } catch (const std::exception& e) {
    log::error("Error killing user sessions on nodes: {}", e.what());
  }
}

bool disconnect_user_on_node(httpclient::Client& node_session, const std::string& username,
                             const core::Node& node) {
  return nodes::send_command_to_node_agent(node_session, node,
                                           pyjson::Json::array({kill_command(username)}));
}

}  // namespace tarvo::users
