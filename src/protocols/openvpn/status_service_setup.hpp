#pragma once
// The node agent on one node: the panel's own copy of tarvo-agent (the published copy only when
// the panel has none) copied to the node over SSH, the agent's settings and its systemd unit
// (openvpn-status-server.service) written there, and the unit reloaded, enabled and restarted.
#include <string>
#include <vector>

#include "core/model/servers.hpp"

namespace tarvo::openvpn {

inline constexpr const char* NODE_AGENT_UNIT = "openvpn-status-server.service";
// The agent program on the node and the file it reads its settings from (system paths there).
inline constexpr const char* NODE_AGENT_PROGRAM = "/root/tarvo-agent";
inline constexpr const char* NODE_AGENT_CONFIG_DIR = "/etc/tarvo-agent";
inline constexpr const char* NODE_AGENT_CONFIG = "/etc/tarvo-agent/config.json";
// A new copy lands beside the program and replaces it by a rename: a running program's file
// cannot be written over.
inline constexpr const char* NODE_AGENT_UPLOAD = "/root/tarvo-agent.new";

// The time limits of the set-up, in seconds.
struct AgentSetupLimits {
  double packages = 600;  // installing the agent's runtime packages (may download them)
  double copy = 120;      // the copy of the program
  double command = 90;    // each of the five remote commands
};

// The Debian packages that hold the agent's shared libraries beyond the base system. They are
// installed on the node right after the program is copied, before the five remote commands.
const std::vector<std::string>& node_agent_runtime_packages();

// The Debian packages that hold every program the panel's commands run on a node (most are in
// every Debian; curl and ca-certificates are not in a minimal one). Installed in the same step,
// after the agent's libraries.
const std::vector<std::string>& node_command_packages();

// Where the panel's own copy of the agent is looked for, in this order: beside the panel's
// program, in the working folder, and /root/tarvo-agent.
std::vector<std::string> local_agent_candidates();

// The unit file, 15 lines each ended by a line feed.
std::string node_agent_unit_text();

// True when the copy, the runtime packages and the five remote commands all succeeded; false
// otherwise. Every outcome is logged; nothing else is reported and nothing is stored. Never
// throws.
bool setup_openvpn_status_service_on_node(const core::Node& node,
                                          const AgentSetupLimits& limits = {});

}  // namespace tarvo::openvpn
