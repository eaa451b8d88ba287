#pragma once
// The task that turns a freshly added server into a node. The node-adding routes store the node
// with status "adding", commit, start the task and answer at once; from then on the task reports
// only through the node's status, committed at the start of every stage, and the live event
// "node_update" {id, status, name, ip_address} to the main admin's room:
//   installing (package repair, OpenVPN), installing_l2tp, installing_cisco, installing_wg1,
//   installing_singbox, installing_agent, copying, configuring, and at the end online once the
//   node's agent answers through the node transport, else offline (logged "[Provision] <node>:
//   set up, but its node agent does not answer: <reason>", the reason in the node's status
//   record too);
// any failure that ends the task sets "error" (logged "Provisioning FAILED: <error>"). Nothing is
// retried and nothing done on the node is undone.
#include <cstdint>
#include <functional>
#include <string>

#include "base/httpclient.hpp"
#include "core/model/servers.hpp"
#include "db/database.hpp"
#include "http/socketio.hpp"
#include "protocols/openvpn/node_restart.hpp"
#include "provisioning/installer_fetch.hpp"
#include "provisioning/openvpn_install.hpp"

namespace tarvo::provision {

inline constexpr double INSTALLER_COPY_TIMEOUT = 60;
// The asks of the agent at the end of the set-up, and the pause between two of them.
inline constexpr int AGENT_ANSWER_ATTEMPTS = 3;
inline constexpr double AGENT_ANSWER_PAUSE = 3;

// What the task works with; every member outlives the task.
struct ProvisionServices {
  db::Database& db;
  httpclient::Client& node_session;  // the node agent transport (wg1 peer push, the last ask)
  http::socketio::Server* live{};    // null: no events
  InstallerSource installer{};       // install.json update_server_url, openvpn_installer_sha256
  // Restarts every OpenVPN service of the node once its configuration is in place (every
  // OpenVPN process killed, every configuration enabled and started); the result is not read.
  std::function<bool(const core::Node&)> restart_openvpn_services{
      [](const core::Node& node) { return openvpn::restart_all_openvpn_services_on_node(node); }};
  Sleeper sleep{};  // the pauses between attempts; empty: the thread sleeps
};

// The whole run for the node `node_id` (none: nothing happens). main_server_endpoint is accepted
// from the REST route and not used. Never throws.
void provision_new_node_task(const ProvisionServices& services, int64_t node_id, bool sync_users,
                             const std::string& main_server_endpoint = "");

// The entry point of the node-adding routes: the task on a thread of its own; returns at once.
void start_provision_new_node(ProvisionServices services, int64_t node_id, bool sync_users,
                              std::string main_server_endpoint = "");
// Runs started that have not ended yet.
int provisions_in_flight();

}  // namespace tarvo::provision
