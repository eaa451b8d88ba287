#pragma once
// The command channel to the node agents: JSON command batches over plain HTTP on port 7506
// through the shared node-agent client, under the transport's failure cool-down
// (nodes/agent_cooldown) like every agent call.
//
// The agent protocol: POST {"commands": [...]} to /api/execute_commands (or to /, which also
// takes a single {"command": ...}); a handled request answers 200 with {"results": [{"success",
// "message", ...}, ...]} (a single command may answer success and message at the top level);
// GET / answers the node's status (sessions, aggregated, detailed, cpu, ram, disk, services,
// openvpn_ports, wireguard). Every request to a node that has a secret carries the signature
// headers of nodes/agent_signature, added by the shared HTTP client (nodes/agent_secrets).
#include <functional>
#include <optional>
#include <string>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "core/model/servers.hpp"

namespace tarvo::nodes {

inline constexpr int AGENT_PORT = 7506;
// NODE_SESSION, the one client of every node-agent call: connections kept for reuse, and the
// extra attempts of a connection that cannot be made (never of a request that reached the agent).
inline constexpr std::size_t NODE_SESSION_KEPT_CONNECTIONS = 100;
inline constexpr int NODE_SESSION_CONNECT_RETRIES = 3;

// Called around every send: begin gives what end gets back, with whether the agent answered
// 200. A subsystem that tracks what each node was sent sets them once at start-up.
struct AgentSendHooks {
  std::function<pyjson::Json(const std::string& address, const pyjson::Json& commands)> begin;
  std::function<void(const pyjson::Json& tracked, bool delivered)> end;
};
void set_agent_send_hooks(AgentSendHooks hooks);

// The request of one command batch to the agent at `address`: POST {"commands": commands} to
// /api/execute_commands, 5 s to connect and 30 s to read (no extra connection attempts: a caller
// that wants them sets connect_retries).
httpclient::Request agent_command_request(const std::string& address, const pyjson::Json& commands);

// True when the agent answered the batch with status 200 (whatever its results say). False,
// without a request, for an empty address, an address in cool-down or commands that are not a
// list; false after a non-200 answer; false after a transport failure, which also starts the
// address's cool-down.
bool send_command_to_node_agent(httpclient::Client& client, const core::Node& node,
                                const pyjson::Json& commands);
// The same for a node record that names its agent address under "ip" (else the node's rule).
bool send_command_to_node_agent(httpclient::Client& client, const pyjson::Json& record,
                                const pyjson::Json& commands);

// The same send, with the agent's whole answer (nothing sent, no status, for an empty address or
// commands that are not a list); whether it counts as delivered is delivered(response).
httpclient::Response send_command_batch(httpclient::Client& client, const std::string& address,
                                        const pyjson::Json& commands);
bool delivered(const httpclient::Response& response);

// The raw request of port 7505: the body as it is, the answer's text whatever its status;
// nothing on a time-out (silently) or any other failure (logged).
std::optional<std::string> safe_node_request(const std::string& ip, const std::string& command,
                                             double timeout = 2);

// The address of an agent URL ("http://<address>:7506<path>").
std::string agent_url(const std::string& address, const std::string& path = "/");

}  // namespace tarvo::nodes
