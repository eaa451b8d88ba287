#include "users/disable_batch.hpp"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/absent_nodes.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/disconnect.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "users/credential_push.hpp"
#include "users/main_disconnect.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

void disable_on_main_server(db::Database& db, const std::string& username) {
  try {
    OpenvpnClientFiles files = openvpn_client_files(username);
    disconnect_user(db, username);
    std::filesystem::path ccd = paths::real(files.ccd_file);
    if (std::filesystem::exists(ccd)) std::filesystem::remove(ccd);
    const bool l2tp_done =
        l2tp_cisco::manage_l2tp_user_local_single(username, std::nullopt, "delete");
    l2tp_cisco::disconnect_l2tp_user_local(username);
    const bool cisco_done =
        l2tp_cisco::manage_cisco_user_local_single(username, std::nullopt, "delete");
    l2tp_cisco::disconnect_cisco_user(username);
    if (l2tp_done && cisco_done) {
      log::info("Successfully disabled local access for {}.", log::shown(username));
    } else {
      log::warning(
          "Local access of {} is disabled except {}: the main server's file did not "
          "take the removal (told above).",
          log::shown(username),
          !l2tp_done && !cisco_done ? "L2TP and Cisco"
          : !l2tp_done              ? "L2TP"
                                    : "Cisco");
    }
  } catch (const std::exception& e) {
    log::error("Error during main server disable tasks for {}: {}", log::shown(username), e.what());
  }
}

}  // namespace

pyjson::Json disable_batch_commands(const std::string& username) {
  pyjson::Json l2tp = node_user_command("l2tp_single_action", username);
  l2tp["action"] = "delete";
  pyjson::Json cisco = node_user_command("cisco_single_action", username);
  cisco["action"] = "delete";
  return pyjson::Json::array({std::move(l2tp), std::move(cisco),
                              node_user_command("disable_user", username),
                              node_user_command("kill", username)});
}

void disable_user_network_tasks(db::Database& db, httpclient::Client& node_session,
                                const std::string& username) {
  log::info("Worker starting background disable tasks for '{}'.", log::shown(username));
  disable_on_main_server(db, username);

  std::vector<int64_t> node_ids;
  {
    db::UnitOfWork uow(db);
    for (const core::Node& node :
         core::nodes().select(uow, "WHERE status = :s", {{"s", std::string("online")}})) {
      node_ids.push_back(node.id);
    }
  }
  // The nodes that are not online are not sent to: they are owed the change.
  nodes::keep_for_absent_nodes(
      db, {username}, {"l2tp_single_action", "cisco_single_action", "disable_user", "kill"});
  if (node_ids.empty()) {
    log::info("No online nodes to sync with.");
    return;
  }
  const pyjson::Json commands = disable_batch_commands(username);
  std::vector<std::function<void()>> tasks;
  for (int64_t node_id : node_ids) {
    tasks.emplace_back([&db, &node_session, &commands, node_id] {
      std::optional<core::Node> node;
      {
        db::UnitOfWork uow(db);
        node = core::nodes().get(uow, node_id);
      }
      if (node) nodes::send_command_to_node_agent(node_session, *node, commands);
    });
  }
  for (const exec::TaskReport& report : exec::run_bounded(DISABLE_BATCH_POOL, std::move(tasks))) {
    if (report.outcome == exec::Outcome::failed) throw std::runtime_error(report.error);
  }
  log::info("Completed sending batched disable & kill commands for '{}' to {} nodes.",
            log::shown(username), node_ids.size());
}

}  // namespace tarvo::users
