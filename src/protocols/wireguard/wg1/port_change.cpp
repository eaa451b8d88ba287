#include "protocols/wireguard/wg1/port_change.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "core/model/servers.hpp"
#include "nodes/agent_port_command.hpp"
#include "nodes/session_end.hpp"
#include "nodes/ssh.hpp"
#include "protocols/wireguard/listen_port.hpp"
#include "protocols/wireguard/wg1/install.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sync_worker.hpp"

namespace tarvo::wireguard {
namespace {

bool exists(const char* system_path) {
  std::error_code ec;
  return std::filesystem::exists(paths::real(system_path), ec);
}

void run_installer_when_missing(int64_t port) {
  try {
    if (exists(WG1_BASE)) return;
    std::optional<std::string> script = wg1_installer_script();
    if (!script) return;
    proc::Result r = run_wg1_installer(*script, port);
    if (!r.started || r.timed_out) throw std::runtime_error(r.error);
  } catch (const std::exception& e) {
    log::error("WG1 install bootstrap failed: {}", e.what());
  }
}

}  // namespace

void wg1_store_default_instance_port(db::Database& db, int64_t port) {
  db::UnitOfWork uow(db);
  try {
    std::optional<core::WireGuardInstance> row =
        core::wireguard_instances().first(uow, "WHERE is_default = :d ORDER BY id", {{"d", true}});
    if (!row || row->port == port) return;
    const core::WireGuardInstance before = *row;
    row->port = static_cast<int>(port);
    core::wireguard_instances().update_changed(uow, *row, before);
    uow.commit();
  } catch (const std::exception& e) {
    log::error("Failed to sync wg1 port to WireGuardInstance row: {}", e.what());
    uow.rollback();
  }
}

bool wg1_apply_listen_port(int64_t port) {
  run_installer_when_missing(port);
  bool applied_ok = true;
  try {
    const bool have_base = exists(WG1_BASE);
    if (have_base && !wg1_update_listen_port_in_file(WG1_BASE, port)) applied_ok = false;
    if (exists(WG1_CONF) && !wg1_update_listen_port_in_file(WG1_CONF, port)) applied_ok = false;
    if (have_base) {
      try {
        wg1_build_conf_from_db();
      } catch (const std::exception& e) {
        log::error("WG1 rebuild from DB failed: {}", e.what());
      }
    }
    wg1_open_udp_port(port);
    wg1_apply_conf();
  } catch (const std::exception& e) {
    log::error("WG1 apply failed: {}", e.what());
    applied_ok = false;
  }
  return applied_ok;
}

void wg1_send_port_to_following_nodes(db::Database& db, int64_t port) {
  std::vector<core::Node> online;
  try {
    db::UnitOfWork uow(db);
    online =
        core::nodes().select(uow, "WHERE status = :s ORDER BY id", {{"s", std::string("online")}});
  } catch (const std::exception& e) {
    log::error("WG1 propagate block failed: {}", e.what());
    return;
  }
  for (const core::Node& node : online) {
    if (node.wg1_port.value_or(0) != 0) continue;
    std::string failure;
    // The node's agent restarts its wg1 on the new port: the peers' counters are read first.
    nodes::read_before_sessions_end("the wg1 port change on node " + node.name);
    try {
      failure = nodes::send_agent_port_command(nodes::get_node_agent_ip(node), "update_wg1_port",
                                               port, WG1_PORT_PUSH_CONNECT_TIMEOUT,
                                               WG1_PORT_PUSH_REPLY_TIMEOUT);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty())
      log::warning("WG1 port propagate failed for node {}: {}", log::shown(node.name), failure);
  }
}

}  // namespace tarvo::wireguard
