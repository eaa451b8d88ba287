#include "protocols/openvpn/instance_resync.hpp"

#include <unistd.h>

#include <exception>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/session_end.hpp"
#include "nodes/ssh.hpp"
#include "protocols/openvpn/instance_control.hpp"
#include "protocols/openvpn/main_port.hpp"
#include "protocols/openvpn/status_service_setup.hpp"

namespace tarvo::openvpn {
namespace {

struct Desired {
  std::vector<core::PortProtocol> instances;
  std::vector<core::Node> nodes;
};

Desired read_desired(db::Database& db) {
  db::UnitOfWork uow(db);
  Desired out;
  out.instances =
      core::port_protocols().select(uow, "WHERE is_active = :a ORDER BY id", {{"a", true}});
  out.nodes =
      core::nodes().select(uow, "WHERE status = :s ORDER BY id", {{"s", std::string("online")}});
  return out;
}

// The restarts of one server: the daemon reload, the main unit, then every instance's unit.
std::vector<std::vector<std::string>> restart_commands(const Desired& desired) {
  std::vector<std::vector<std::string>> out = {{"systemctl", "daemon-reload"},
                                               {"systemctl", "restart", MAIN_SERVICE}};
  for (const core::PortProtocol& instance : desired.instances) {
    out.push_back({"systemctl", "restart", core::service_name(instance)});
  }
  return out;
}

std::string shell_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& word : argv) out += (out.empty() ? "" : " ") + proc::shell_quote(word);
  return out;
}

}  // namespace

void run_global_sync(db::Database& db, httpclient::Client& /*node_session*/) {
  try {
    log::info(">>> Starting global sync for all servers (post-restore)...");
    Desired desired = read_desired(db);
    log::info("--- Syncing MAIN SERVER...");
    for (const core::PortProtocol& instance : desired.instances) {
      manage_instance_on_server(instance, "add");
    }
    for (const core::Node& node : desired.nodes) {
      log::info("--- Syncing NODE: {} ---", log::shown(node.name));
      setup_openvpn_status_service_on_node(node);
      nodes::run_ssh_command(node, NODE_LOG_DIR_COMMAND);
      for (const core::PortProtocol& instance : desired.instances) {
        manage_instance_on_server(instance, "add", node);
      }
    }
    log::info("--- Restarting services to apply changes ---");
    std::vector<std::vector<std::string>> restarts = restart_commands(desired);
    // The clients' counters are read before the restarts end their sessions: the main server's
    // just before, each node's in the command that restarts its units.
    nodes::read_before_sessions_end("the post-restore restart of the OpenVPN units");
    for (const std::vector<std::string>& argv : restarts) {
      proc::run(argv, {.timeout = LOCAL_SYSTEMCTL_TIMEOUT});
    }
    std::string node_restarts;
    for (const std::vector<std::string>& argv : restarts) {
      node_restarts += (node_restarts.empty() ? "" : "; ") + shell_line(argv);
    }
    for (const core::Node& node : desired.nodes) {
      nodes::run_ssh_ending_sessions(node, node_restarts,
                                     NODE_RESTARTS_TIMEOUT_PER_UNIT * restarts.size(),
                                     "the post-restore restart of the OpenVPN units", "openvpn");
    }
    log::info(">>> Global sync finished.");
  } catch (const std::exception& e) {
    log::error("Global sync stopped: {}", e.what());
  }
}

void sync_all_servers(db::Database& db, httpclient::Client& node_session) {
  exec::start_detached("Global sync", [&db, &node_session] { run_global_sync(db, node_session); });
}

std::unique_ptr<exec::Timer> queue_restore_resync(db::Database& db,
                                                  httpclient::Client& node_session,
                                                  const std::string& marker,
                                                  std::chrono::milliseconds delay) {
  std::string path = paths::real(marker);
  if (::access(path.c_str(), F_OK) != 0) return nullptr;
  log::console("🚀 RESTORE DETECTED: Queueing full cluster resync...");
  ::unlink(path.c_str());
  return std::make_unique<exec::Timer>(
      delay, [&db, &node_session] { sync_all_servers(db, node_session); });
}

}  // namespace tarvo::openvpn
