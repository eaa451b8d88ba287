#pragma once
// A node's status: probing its agent over HTTP (restarting a silent agent over SSH; one that
// refuses the panel is told by what it refused, see nodes/agent_signature), leaving the
// statuses of running node tasks alone until they are stale, the minute's health check of every
// node, and an SSH runner that only runs on a node the check finds online.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/httpclient.hpp"
#include "core/model/servers.hpp"
#include "db/database.hpp"
#include "nodes/agent_signature.hpp"
#include "nodes/ssh.hpp"

namespace tarvo::nodes {

inline constexpr std::array<const char*, 13> PROTECTED_STATUSES = {"adding",
                                                                   "installing",
                                                                   "copying",
                                                                   "configuring",
                                                                   "deleting",
                                                                   "stopping_svc",
                                                                   "cleaning_files",
                                                                   "uninstalling",
                                                                   "installing_l2tp",
                                                                   "installing_cisco",
                                                                   "installing_agent",
                                                                   "installing_wg1",
                                                                   "installing_singbox"};
inline constexpr int STALE_PROTECTED_STATUS_MINUTES = 15;
// A cache record younger than this answers a check without a new probe.
inline constexpr double STATUS_CACHE_FRESH_SECONDS = 30;
inline constexpr std::size_t HEALTH_CHECK_WIDTH = 20;
inline constexpr const char* AGENT_RESTART_COMMAND =
    "systemctl restart openvpn-status-server.service";

bool is_protected_status(const std::string& status);

// Called with the node's id whenever a check finds its agent answering (after the status is
// stored); set once at start-up by the subsystem that catches a node up on what it missed while
// it was away. It must return at once and not throw.
void set_node_answering_hook(std::function<void(int64_t node_id)> hook);

// What the agent said when asked for its status: nothing failed when it answered below 400;
// else why not (the transport's failure text, the words of a refusal that names its check
// (read_agent_refusal), or "<status> Error for url: <url>"), and the check a refusal names.
struct AgentAnswer {
  std::optional<std::string> failure;
  std::optional<AgentRefusal> refused;
};

// Asks the agent at `target_ip` for its status (GET / on its port) through `client`, within 5 s
// to connect and `read_timeout` to read.
AgentAnswer ask_agent_status(httpclient::Client& client, const std::string& target_ip,
                             std::chrono::milliseconds read_timeout = std::chrono::seconds(30));
// The same as the failure alone: nothing when the agent answered below 400.
std::optional<std::string> agent_unanswered(httpclient::Client& client,
                                            const std::string& target_ip);

// "online" or "offline" from a probe; a protected status that is not stale, unchanged; the
// status of a fresh cache record; "offline" for an id without a row. Throws only when the node
// cannot be read.
std::string check_and_update_node_status(db::Database& db, int64_t node_id);

// What one check found: the status, why the agent did not answer ("" when it answered or was
// not asked) and the check its refusal named, if it refused.
struct NodeCheck {
  std::string status;
  std::string error;
  std::optional<AgentRefusal> refused{};
};

// The same check without the cache's answer, for the steps that tell what they find themselves:
// a protected status that is not stale is still kept, otherwise the agent is asked now and the
// result stored as above.
NodeCheck probe_and_update_node_status(db::Database& db, int64_t node_id);

// The check of one node for a pool: errors are logged ("Error checking node status for ID
// <id>: <error>"), never thrown.
void safe_check_node_by_id(db::Database& db, int64_t node_id);

// The periodic job: every node checked, at most HEALTH_CHECK_WIDTH at a time.
void check_nodes_health(db::Database& db);

// Runs the command only when the check answers "online"; a run past the limit marks the node
// offline in the cache.
SshResult safe_run_ssh_command(db::Database& db, const core::Node& node, const std::string& command,
                               double timeout = 30);

}  // namespace tarvo::nodes
