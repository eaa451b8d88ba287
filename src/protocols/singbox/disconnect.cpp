#include "protocols/singbox/disconnect.hpp"

#include <set>

#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/singbox/hosting.hpp"
#include "protocols/singbox/kills.hpp"
#include "protocols/singbox/user_sync.hpp"

namespace tarvo::singbox {

pyjson::Json singbox_kill_user_command(const std::string& username) {
  pyjson::Json command = pyjson::Json::object();
  command["command"] = "singbox_kill_user";
  command["username"] = username;
  return command;
}

void disconnect_singbox_user(db::Database& db, httpclient::Client& client,
                             const std::string& username,
                             const std::optional<std::string>& allowed_singbox_inbounds_json) {
  std::vector<std::string> tags = singbox_allowed_tags(allowed_singbox_inbounds_json);
  if (tags.empty()) return;
  std::set<std::string> servers;
  for (const auto& tag : tags) servers.merge(singbox_inbound_server_ids(db, tag));
  if (servers.empty()) return;
  pyjson::Json batch = pyjson::Json::array({singbox_kill_user_command(username)});
  if (servers.contains(SINGBOX_MAIN_SERVER)) {
    try {
      disconnect_singbox_user_local(username);
    } catch (const std::exception& e) {
      log::error("sing-box disconnect failed for {} on main: {}", log::shown(username), e.what());
    }
  }
  for (const auto& server : servers) {
    auto id = singbox_server_node_id(server);
    if (!id) continue;
    std::optional<core::Node> node;
    {
      db::UnitOfWork uow(db);
      node = core::nodes().get(uow, *id);  // a database error reaches the caller
    }
    if (!node) continue;
    try {
      nodes::send_command_to_node_agent(client, *node, batch);
    } catch (const std::exception& e) {
      log::error("sing-box disconnect failed for {} on node {}: {}", log::shown(username), *id,
                 e.what());
    }
  }
}

}  // namespace tarvo::singbox
