#pragma once
// The agent's port commands ("update_cisco_port", "update_openvpn_port", "update_wg1_port"):
// one plain POST of {"command", "port"} to the agent's root path on port 7506, on a fresh
// connection, one attempt, without authentication (the agent admits only its main server) and
// outside the shared node-agent client, so its retries do not apply; the transport's failure
// cool-down does, as for every agent call.
// The node edits (the panel's form and the REST API) send one for each service port they changed.
#include <string>

#include "base/pyjson.hpp"
#include "core/model/servers.hpp"

namespace tarvo::nodes {

// The limits of one edit's commands, in seconds: connecting, then waiting for the answer; the
// wg1 command has limits of its own.
struct PortCommandLimits {
  double connect = 1;
  double reply = 3;
  double wg1_connect = 1;
  double wg1_reply = 6;
};
inline constexpr PortCommandLimits API_EDIT_PORT_LIMITS{};

// Which of a node's service ports an edit changed (for wg1: the port or its client template).
struct PortChanges {
  bool cisco = false;
  bool openvpn = false;
  bool wg1 = false;
};

// "" when the agent answered (any status; the answer is not read); otherwise why not: no
// connection could be made, the reply limit passed or the address makes no valid URL.
std::string send_agent_port_command(const std::string& address, const std::string& command,
                                    const pyjson::Json& port, double connect_timeout,
                                    double reply_timeout);

// The commands due for `changed`, to the node's stored address, in this order: Cisco (the node's
// cisco_port, or the settings' cisco_default_port, 4443 when absent, for null or 0), OpenVPN
// (openvpn_port as text), wg1 (wg1_port, or wg1_default_port, 51821 when absent). The first
// command not answered ends the sends: "" when every due command was answered, else its failure.
// An unreadable settings file throws.
std::string send_port_changes(const core::Node& node, const PortChanges& changed,
                              const PortCommandLimits& limits);

}  // namespace tarvo::nodes
