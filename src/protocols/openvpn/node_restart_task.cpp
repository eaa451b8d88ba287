#include "protocols/openvpn/node_restart_task.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/locks.hpp"
#include "nodes/status_check.hpp"
#include "protocols/openvpn/node_restart.hpp"
#include "protocols/openvpn/status_service_setup.hpp"

namespace tarvo::openvpn {
namespace {

std::atomic<int> g_in_flight{0};

}  // namespace

void background_restart(db::Database& db, int64_t node_id) {
  try {
    std::lock_guard lock(nodes::node_lock(node_id));
    std::optional<core::Node> target_node;
    {
      db::UnitOfWork uow(db);
      target_node = core::nodes().get(uow, node_id);
    }
    if (!target_node) return;
    const core::Node before = *target_node;

    log::info("BG: Installing Agent on {}...", log::shown(target_node->name));
    // A node set up before secrets existed gets its own with the new agent.
    nodes::ensure_agent_secret(db, *target_node);
    setup_openvpn_status_service_on_node(*target_node);
    log::info("BG: Restarting services on {}...", log::shown(target_node->name));
    restart_all_openvpn_services_on_node(*target_node);
    target_node->status = nodes::check_and_update_node_status(db, node_id);

    // Only the status is written, and only when it differs from the one read at the start.
    db::UnitOfWork uow(db);
    core::nodes().update_changed(uow, *target_node, before);
    uow.commit();
  } catch (const std::exception& e) {
    log::error("BG Restart Error: {}", e.what());
  }
}

void start_background_restart(db::Database& db, int64_t node_id) {
  exec::run_detached(g_in_flight, [&db, node_id] { background_restart(db, node_id); });
}

int background_restarts_in_flight() {
  return g_in_flight.load();
}

}  // namespace tarvo::openvpn
