#pragma once
// The node agent's unit on one node (openvpn-status-server.service), reloaded, enabled and
// restarted over SSH. Copying the agent program and writing its unit file are not done here.
#include "core/model_servers.hpp"

namespace tarvo::openvpn {

inline constexpr const char* NODE_AGENT_UNIT = "openvpn-status-server.service";
// The limit of each remote command of the set-up, in seconds.
inline constexpr double NODE_AGENT_SETUP_TIMEOUT = 90;

// True when every command succeeded; false after logging the command that failed. Never
// throws.
bool setup_openvpn_status_service_on_node(const core::Node& node);

}  // namespace tarvo::openvpn
