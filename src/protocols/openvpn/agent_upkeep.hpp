#pragma once
// The upkeep of the node agent program (tarvo-agent): the start-up check that the panel holds a
// copy of its own, fetching the published copy when it has none, and the update of the program on
// one node over SSH.
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/stoppable_thread.hpp"
#include "core/model/servers.hpp"

namespace tarvo::openvpn {

inline constexpr const char* AGENT_INSTALLER_PREFIX = ">>> [Agent Installer] ";
inline constexpr double AGENT_CHECK_DELAY = 10;
inline constexpr double AGENT_UPDATE_COMMAND_TIMEOUT = 60;
// The time limit of the node's own fetch of the published agent (seconds), within the command's.
inline constexpr int AGENT_NODE_DOWNLOAD_TIMEOUT = 45;

// Waits `seconds`; false when the wait was cut short because the process stops.
using StopWait = std::function<bool(double seconds)>;

// The start-up check: after the wait, a copy at any place local_agent_candidates() names (an
// empty file counts) prints "File exists. Skipping."; otherwise the published copy is fetched
// to /root/tarvo-agent (download_node_agent: the outside-download rule and install.json's
// status_script_sha256) and "Installed successfully." is printed. A failure prints "Error: "
// and its text. Every line goes to standard output with AGENT_INSTALLER_PREFIX. Never throws.
void ensure_agent_exists(const StopWait& wait);

// The check on a thread of its own, started once by the load; nothing waits for it. Without a
// wait, it waits on the process clock and stop() (or the destructor) ends the wait at once; a
// fetch under way ends within its own time limit.
class AgentCheck {
 public:
  explicit AgentCheck(StopWait wait = {});
  ~AgentCheck();
  AgentCheck(const AgentCheck&) = delete;
  AgentCheck& operator=(const AgentCheck&) = delete;

  void start();
  void stop();

 private:
  StopWait wait_;
  exec::StoppableThread thread_;
};

struct AgentUpdateResult {
  bool success = false;
  std::string message;
};

// The three (four with a secret) remote commands of a node update, each run by itself
// (run_ssh_direct, 60 s): the program put in place, "chmod +x /root/tarvo-agent" and the restart of
// the agent's unit. The first command writes a temporary file beside the program and moves it over
// the program: from the first non-empty local copy, sent Base64-encoded on the command's standard
// input; without one, fetched on the node by curl from install.json's status_script_url and kept
// only when its SHA-256 is status_script_sha256. A node with a secret (node.agent_secret) gets it
// written before the restart (nodes::agent_secret_write_command, the secret on standard input), so
// the restarted agent takes signed requests only. The first failure stops the update: "Command
// failed: <command> | Error: <error>" (the command line only, never the program's bytes). All
// three: true, "Agent updated successfully.". Never throws.
AgentUpdateResult update_agent_on_node_task(const core::Node& node);

}  // namespace tarvo::openvpn
