#include "provisioning/node_removal.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/allowed_nodes.hpp"
#include "nodes/kept_changes.hpp"
#include "nodes/known_hosts.hpp"
#include "nodes/lifecycle.hpp"
#include "nodes/session_end.hpp"
#include "nodes/ssh.hpp"
#include "protocols/openvpn/status_service_setup.hpp"
#include "protocols/singbox/paths.hpp"

namespace tarvo::provision {

const std::string NODE_UNIT_LEFTOVER_CLEANUP_CMD =
    "for u in $(systemctl list-units --all --no-legend --plain 'openvpn-server@*' 'openvpn@*' "
    "'wg-quick@*' | awk '{print $1}' | grep -v '^wg-quick@wg0\\.service$'); do "
    "systemctl stop \"$u\" >/dev/null 2>&1 || true; done; "
    "find /etc/systemd/system -type l \\( -name 'openvpn-server@*' -o -name 'openvpn@*' -o "
    "\\( -name 'wg-quick@*' ! -name 'wg-quick@wg0.service' \\) \\) -delete 2>/dev/null; "
    "for i in $(ip -o link show type wireguard 2>/dev/null | awk -F': ' '{print $2}' | "
    "grep -v '^wg0$'); do ip link del \"$i\" >/dev/null 2>&1 || true; done; "
    "systemctl daemon-reload >/dev/null 2>&1 || true; systemctl reset-failed >/dev/null 2>&1 || "
    "true";

namespace {

struct Target {
  std::string address;
  std::string password;
};

// "wg1", then the node's extra instances in the order the rows come; a failed read leaves what
// was found.
std::vector<std::string> node_wg_instances(db::Database& db, const std::string& server) {
  std::vector<std::string> names{"wg1"};
  try {
    db::UnitOfWork uow(db);
    for (const db::Row& row : db::query(
             uow,
             "SELECT wi.name AS name FROM wireguard_instance wi JOIN wireguard_server_association "
             "wsa ON wi.id = wsa.instance_id WHERE wsa.server_identifier = :s",
             {{"s", server}})) {
      const std::optional<std::string>& name = row["name"];
      if (name && std::find(names.begin(), names.end(), *name) == names.end()) {
        names.push_back(*name);
      }
    }
  } catch (...) {
    // the stop command then names the instances found so far
  }
  return names;
}

// Phase 1: a command's result is not read; only an unexpected error ends the phase early.
void clean_node_over_ssh(const NodeRemovalServices& services, int64_t node_id,
                         const Target& target) {
  auto status = [&](const char* name) {
    nodes::update_node_status_safe(services.db, services.live, node_id, name);
  };
  auto run = [&](const std::string& command, double timeout) {
    services.run_ssh(target.address, target.password, command, timeout);
  };
  try {
    // The stops end the node's sessions: their counters are read while the node still counts
    // as online.
    nodes::read_before_sessions_end("the removal of node " + std::to_string(node_id));
    status("stopping_svc");
    const std::vector<std::string> commands =
        node_removal_commands(node_wg_instances(services.db, "node_" + std::to_string(node_id)));
    run(commands[0], NODE_STOP_TIMEOUT);
    run(commands[1], NODE_LEFTOVER_CLEANUP_TIMEOUT);
    status("cleaning_files");
    run(commands[2], NODE_FILES_CLEANUP_TIMEOUT);
    status("uninstalling");
    run(commands[3], NODE_UNINSTALL_TIMEOUT);
  } catch (const std::exception& e) {
    log::error("SSH cleanup failed for node {}: {}", node_id, e.what());
  }
}

// Phase 2's transaction: every row of the node but the users' lists.
void delete_node_rows(db::Database& db, int64_t node_id) {
  const std::string server = "node_" + std::to_string(node_id);
  db::UnitOfWork uow(db);
  uow.begin_write();
  for (int64_t port_id : core::port_servers().objects_on(uow, server)) {
    core::port_servers().remove(uow, port_id, server);
    if (core::port_servers().servers_of(uow, port_id).empty()) {
      core::port_protocols().remove(uow, port_id);
    }
  }
  core::wireguard_servers().remove_server(uow, server);
  core::singbox_servers().remove_server(uow, server);
  core::delete_node(uow, node_id);  // its tunnel profiles, then the row
  uow.commit();
}

}  // namespace

bool is_deletion_status(const std::string& status) {
  return std::any_of(std::begin(DELETION_STATUSES), std::end(DELETION_STATUSES),
                     [&](const char* s) { return status == s; });
}

std::vector<std::string> node_removal_commands(const std::vector<std::string>& wg_instances) {
  std::string wg_units;
  for (const std::string& name : wg_instances) {
    if (!wg_units.empty()) wg_units += ' ';
    wg_units += proc::shell_quote("wg-quick@" + name);
  }
  const std::string units = std::string("openvpn-server@* ocserv xl2tpd openvpn-status-server ") +
                            wg_units + " " + singbox::SINGBOX_UNIT + " " + NODE_SETUP_UNITS;
  const std::string stop = "systemctl stop " + units + " || true; systemctl disable " + units +
                           " || true; pkill -9 openvpn || true; pkill -9 ocserv || true; "
                           "pkill -9 xl2tpd || true";
  const std::string files = std::string(
                                "rm -rf /etc/openvpn /etc/ocserv /etc/xl2tpd /etc/wireguard "
                                "/etc/tarvo-singbox /root/ovpnfiles ") +
                            openvpn::NODE_AGENT_PROGRAM + " " + openvpn::NODE_AGENT_UPLOAD + " " +
                            openvpn::NODE_AGENT_CONFIG_DIR + " /etc/systemd/system/" +
                            openvpn::NODE_AGENT_UNIT + " " + NODE_SETUP_FILES +
                            " || true; systemctl daemon-reload";
  // The installer's uninstall mode runs before the installers go.
  return {stop, NODE_UNIT_LEFTOVER_CLEANUP_CMD, files,
          std::string("/root/openvpn.sh --uninstall -y || true; rm -f ") + NODE_INSTALLERS};
}

void delete_node_master_task(const NodeRemovalServices& services, int64_t node_id,
                             [[maybe_unused]] bool force) {
  std::optional<core::Node> node;
  {
    db::UnitOfWork uow(services.db);
    node = core::nodes().get(uow, node_id);
  }
  if (!node) {
    nodes::clear_node_traffic_data(node_id);
    return;
  }
  clean_node_over_ssh(services, node_id, {node->ip_address, node->ssh_password});

  std::optional<std::string> failure;
  try {
    nodes::remove_node_from_all_users_batched(services.db, node_id);
    delete_node_rows(services.db, node_id);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure) {
    log::error("Final DB deletion failed for node {}: {}", node_id, *failure);
    nodes::update_node_status_safe(services.db, services.live, node_id, DELETION_FAILED_STATUS);
    return;
  }
  nodes::clear_node_traffic_data(node_id);
  // What the node was owed goes with it.
  nodes::forget_kept_changes(node->ip_address);
  try {
    nodes::forget_unused_host_key(services.db, node->ip_address);
  } catch (const std::exception& e) {
    log::error("Could not forget the host key of deleted node {}: {}", node_id, e.what());
  }
}

}  // namespace tarvo::provision
