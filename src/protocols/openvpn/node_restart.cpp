#include "protocols/openvpn/node_restart.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include "base/log.hpp"
#include "nodes/session_end.hpp"
#include "nodes/ssh.hpp"

namespace tarvo::openvpn {

bool restart_all_openvpn_services_on_node(const core::Node& node, const Sleeper& sleep) {
  log::info("Initiating AGGRESSIVE OpenVPN service restart on node '{}'...", log::shown(node.name));
  try {
    log::info("Sending aggressive PKILL command to node '{}'...", log::shown(node.name));
    // What the node's sessions moved is read in the same command, right before they end.
    nodes::SshResult killed = nodes::run_ssh_ending_sessions(
        node, NODE_KILL_COMMAND, NODE_KILL_TIMEOUT, "the node restart", "openvpn");
    if (killed.success) {
      log::info("All lingering OpenVPN processes on '{}' pkilled.", log::shown(node.name));
    } else {
      log::warning("Pkill command may have failed on node '{}', but proceeding anyway. Error: {}",
                   log::shown(node.name), killed.error);
    }
    if (sleep) {
      sleep(NODE_KILL_PAUSE);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(NODE_KILL_PAUSE));
    }
    nodes::SshResult started = nodes::run_ssh_command(node, NODE_START_COMMAND, NODE_START_TIMEOUT);
    if (started.success) {
      log::info("Successfully enabled and (re)started all OpenVPN services on node '{}'.",
                log::shown(node.name));
      return true;
    }
    log::error("Failed to enable/restart OpenVPN services on node '{}'. Error: {}",
               log::shown(node.name), started.error);
  } catch (const std::exception& e) {
    log::error("Critical error during robust restart on node '{}': {}", log::shown(node.name),
               e.what());
  }
  return false;
}

}  // namespace tarvo::openvpn
