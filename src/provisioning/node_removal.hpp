#pragma once
// The deletion of a node, run by the job queue under the key "delete_node_<id>" after the REST
// route has marked the node "deleting". Three phases:
//  1. over SSH (root, the node's password), each announced by a status change ("node_update"):
//     "stopping_svc": the VPN services, the agent, the wg-quick units and sing-box stopped and
//     disabled (10 s), then the leftover per-port units and WireGuard interfaces but wg0 (30 s);
//     "cleaning_files": the configuration trees, the client profiles, the L2TP and IPsec secrets
//     and configuration, the NAT units, the forwarding files, the agent and its settings folder
//     (with the agent's secret) deleted (10 s);
//     "uninstalling": the OpenVPN installer's uninstall mode, then the installers deleted (15 s).
//     What stays on the node are the packages the set-up installed.
//     What a command answers is not read: an unreachable node is deleted all the same.
//  2. the database: the node taken out of every user's node list (batches of their own), then
//     in one transaction its extra-port assignments (a port no other server uses deleted), its
//     tunnel profiles, its WireGuard-instance and sing-box-inbound assignments and its row. A
//     failure rolls that transaction back, sets "deletion_failed" and ends the job.
//  3. its traffic totals dropped and, unless another node has the same address, the address's
//     pinned host key forgotten, so that a reinstalled server there can be added again.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "http/socketio.hpp"
#include "nodes/ssh.hpp"

namespace tarvo::provision {

inline constexpr const char* DELETION_JOB_PREFIX = "delete_node_";
// The statuses of a deletion under way (the route refuses a node in one of them).
inline constexpr const char* DELETION_STATUSES[] = {"deleting", "stopping_svc", "cleaning_files",
                                                    "uninstalling"};
inline constexpr const char* DELETION_FAILED_STATUS = "deletion_failed";

inline constexpr double NODE_STOP_TIMEOUT = 10;
inline constexpr double NODE_LEFTOVER_CLEANUP_TIMEOUT = 30;
inline constexpr double NODE_FILES_CLEANUP_TIMEOUT = 10;
inline constexpr double NODE_UNINSTALL_TIMEOUT = 15;

// The units the set-up enables beyond the VPN services: the IPsec daemon (which holds the
// pre-shared key while it runs) and the NAT units, whose stop takes their rules away.
inline constexpr const char* NODE_SETUP_UNITS =
    "strongswan-starter tarvo-openvpn-nat tarvo-l2tp-nat tarvo-cisco-nat";
// What the set-up and the panel write on a node outside the trees removed whole: the L2TP and
// IPsec secrets and configuration, the PPP hooks, the first client's profile, the WireGuard
// client files, the unit files and the forwarding files.
inline constexpr const char* NODE_SETUP_FILES =
    "/etc/ppp/chap-secrets /etc/ppp/options.xl2tpd /etc/ppp/ip-up.d/tarvo-l2tp "
    "/etc/ppp/ip-down.d/tarvo-l2tp /etc/ipsec.secrets /etc/ipsec.conf /root/admini.ovpn "
    "/root/wg1files /etc/systemd/system/tarvo-openvpn-nat.service "
    "/etc/systemd/system/tarvo-l2tp-nat.service /etc/systemd/system/tarvo-cisco-nat.service "
    "/etc/systemd/system/tarvo-singbox.service /etc/sysctl.d/99-tarvo-openvpn.conf "
    "/etc/sysctl.d/99-tarvo-l2tp.conf /etc/sysctl.d/99-tarvo-cisco.conf "
    "/etc/sysctl.d/99-tarvo-wireguard.conf";
// The installers the set-up copies to the node.
inline constexpr const char* NODE_INSTALLERS =
    "/root/openvpn.sh /root/install_l2tp.sh /root/install_cisco.sh /root/install_wireguard.sh "
    "/root/install_singbox.sh";

// Stops and unlinks what per-port OpenVPN and WireGuard units leave behind, keeping wg0.
extern const std::string NODE_UNIT_LEFTOVER_CLEANUP_CMD;

bool is_deletion_status(const std::string& status);

// What the job works with; every member outlives the job.
struct NodeRemovalServices {
  using SshRunner =
      std::function<nodes::SshResult(const std::string& ip, const std::string& password,
                                     const std::string& command, double timeout)>;
  db::Database& db;
  http::socketio::Server* live{};  // null: no events
  // Runs one remote command as root (the default: nodes::run_ssh_direct on port 22).
  SshRunner run_ssh{
      [](const std::string& ip, const std::string& password, const std::string& command,
         double timeout) { return nodes::run_ssh_direct(ip, password, command, timeout); }};
};

// The four remote commands (fixed shell text; an instance name is one quoted word), in their order,
// for the node's WireGuard instance names ("wg1" first, then the node's extra instances).
std::vector<std::string> node_removal_commands(const std::vector<std::string>& wg_instances);

// The job. `force` is accepted and changes nothing. A node already gone only has its traffic
// totals dropped. A failure to read the node at the start is the only error that escapes.
void delete_node_master_task(const NodeRemovalServices& services, int64_t node_id,
                             bool force = false);

}  // namespace tarvo::provision
