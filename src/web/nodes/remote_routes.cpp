#include "web/nodes/remote_routes.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "db/error_text.hpp"
#include "nodes/server_conf_patch.hpp"
#include "nodes/ssh.hpp"
#include "provisioning/node_config_copy.hpp"
#include "provisioning/node_work.hpp"
#include "provisioning/openvpn_install.hpp"
#include "web/request/csrf.hpp"
#include "web/request/guards.hpp"
#include "web/request/reply.hpp"
#include "web/request/viewer_scope.hpp"

namespace tarvo::web {
namespace {

std::optional<core::Node> load_node(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  return core::nodes().get(uow, request.view_args.int_arg("node_id"));
}

void sleep_seconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

http::Response install_openvpn_on_node(http::Request& request, db::Database& db,
                                       const provision::InstallerSource& installer) {
  std::optional<core::Node> node = load_node(request, db);
  if (!node) return reply(false, "Node not found", 404);
  provision::start_node_work(node->id, [&db, node = *node, installer] {
    provision::install_openvpn_task(db, node, installer, sleep_seconds);
  });
  return reply(true, "OpenVPN installation started successfully on node.", 200);
}

http::Response copy_config_to_node(http::Request& request, db::Database& db) {
  std::optional<core::Node> node = load_node(request, db);
  if (!node) return reply(false, "Node not found", 404);
  provision::start_node_work(node->id,
                             [&db, node = *node] { provision::copy_config_task(db, node); });
  return reply(true, "Configuration copy started.", 200);
}

http::Response update_node_config(http::Request& request, db::Database& db) {
  std::optional<core::Node> node = load_node(request, db);
  if (!node) return reply(false, "Node not found", 404);
  try {
    const std::vector<std::string> updates = nodes::server_conf_updates(*node);
    log::info("Updating server.conf on node {} with protocol {}.", log::shown(node->name),
              node->protocol);
    for (const std::string& command : updates) {
      nodes::SshResult result = nodes::run_ssh_command(*node, command);
      if (!result.success) {
        // The command line and its exit status go to the log; the page gets plain words.
        log::error(
            "Critical error during update_node_config for node {}: Failed to update server.conf "
            "on node: {}",
            log::shown(node->name), log::redact_ssh_secrets(result.error));
        const std::string text =
            "Failed to update server.conf on node: " + nodes::ssh_failure_words(result);
        return http::Response::json({{"success", false},
                                     {"message", "Error updating node configuration: " + text},
                                     {"details", text}},
                                    500);
      }
    }
    const core::Node loaded = *node;
    node->status = "configuring";
    db::UnitOfWork uow(db);
    core::nodes().update_changed(uow, *node, loaded);
    uow.commit();
    return reply(true, "Node configuration updated successfully.", 200);
  } catch (const std::exception& e) {
    const std::string text = log::redact_ssh_secrets(db::shown_error_text(e));
    log::error("Critical error during update_node_config for node {}: {}", log::shown(node->name),
               text);
    return http::Response::json({{"success", false},
                                 {"message", "Error updating node configuration: " + text},
                                 {"details", text}},
                                500);
  }
}

}  // namespace tarvo::web
