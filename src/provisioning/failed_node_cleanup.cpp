#include "provisioning/failed_node_cleanup.hpp"

#include <exception>
#include <optional>

#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "nodes/kept_changes.hpp"
#include "nodes/known_hosts.hpp"
#include "nodes/lifecycle.hpp"
#include "nodes/ssh.hpp"
#include "provisioning/node_work.hpp"

namespace tarvo::provision {

const char* const FAILED_NODE_CLEANUP_COMMANDS =
    "systemctl stop wg-quick@wg0 || true; systemctl disable wg-quick@wg0 || true; ip link del dev "
    "wg0 || true; rm -rf /etc/wireguard/*; rm -rf /etc/openvpn; rm -rf /root/ovpnfiles; rm -f "
    "/root/openvpn_status.py; systemctl stop openvpn-status-server.service || true; systemctl "
    "disable openvpn-status-server.service || true; rm -f "
    "/etc/systemd/system/openvpn-status-server.service; systemctl daemon-reload";

void cleanup_failed_node(db::Database& db, int64_t node_id) {
  std::optional<core::Node> node;
  {
    db::UnitOfWork uow(db);
    node = core::nodes().get(uow, node_id);
  }
  if (!node) {
    log::warning("Cleanup called for non-existent node ID: {}", node_id);
    nodes::clear_node_traffic_data(node_id);
    return;
  }
  log::info("--- Starting cleanup for failed node '{}' ({}) ---", log::shown(node->name),
            log::shown(node->ip_address));
  nodes::run_ssh_direct(node->ip_address, node->ssh_password, FAILED_NODE_CLEANUP_COMMANDS);
  {
    db::UnitOfWork uow(db);
    uow.begin_write();
    core::delete_node(uow, node_id);  // its tunnel profiles, then the row
    uow.commit();
  }
  nodes::clear_node_traffic_data(node_id);
  // What the node was owed goes with it.
  nodes::forget_kept_changes(node->ip_address);
  log::info("Node '{}' removed from the database and traffic cleared.", log::shown(node->name));
  try {
    nodes::forget_unused_host_key(db, node->ip_address);
  } catch (const std::exception& e) {
    log::error("Could not forget the host key of removed node {}: {}", node_id, e.what());
  }
}

void start_failed_node_cleanup(db::Database& db, int64_t node_id) {
  start_node_work(node_id, [&db, node_id] {
    try {
      cleanup_failed_node(db, node_id);
    } catch (const std::exception& e) {
      log::error("Error cleanup node {}: {}", node_id, e.what());
    } catch (...) {
      log::error("Error cleanup node {}: unknown error", node_id);
    }
  });
}

}  // namespace tarvo::provision
