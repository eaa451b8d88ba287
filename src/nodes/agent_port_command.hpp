#pragma once
// The agent's port commands ("update_cisco_port", "update_openvpn_port", "update_wg1_port"):
// one plain POST of {"command", "port"} to the agent's root path on port 7506, on a fresh
// connection, one attempt, without authentication (the agent admits only its main server) and
// outside the shared node-agent client, so neither its retries nor the failure cool-down apply.
#include <string>

#include "base/pyjson.hpp"

namespace tarvo::nodes {

inline constexpr double AGENT_PORT_CONNECT_TIMEOUT = 1;
inline constexpr double AGENT_PORT_REPLY_TIMEOUT = 3;
inline constexpr double AGENT_WG1_PORT_REPLY_TIMEOUT = 6;

// True when the agent answered (any status; the answer is not read); false when no connection
// could be made, the reply limit passed or the address makes no valid URL.
bool send_agent_port_command(const std::string& address, const std::string& command,
                             const pyjson::Json& port, double reply_timeout);

}  // namespace tarvo::nodes
