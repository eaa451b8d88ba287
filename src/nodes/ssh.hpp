#pragma once
// Node addresses and the SSH command runners: one sshpass/ssh process per call, with a time
// limit, answered as a result record instead of an exception. The password reaches sshpass
// only through the SSHPASS variable of the child's environment, never its command line; the
// host key an address shows first is kept and required afterwards (accept-new).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "core/model_servers.hpp"

namespace tarvo::nodes {

// The host-key rule of every SSH connection: keep the first key an address shows, require it after.
inline constexpr const char* SSH_HOST_KEY_OPTION = "StrictHostKeyChecking=accept-new";

struct SshResult {
  bool success = false;
  std::string output;  // standard output, trimmed; "" on failure
  std::string error;   // standard error, trimmed, on success; the failure's description otherwise
  std::optional<int64_t> retry_count{};      // run_ssh_command: the node's failure counter after it
  std::optional<std::string> node_status{};  // safe_run_ssh_command: the status that decided
};

// The node agent's address: always the node's public address.
std::string get_node_agent_ip(const core::Node& node);
// The SSH address: the public address for "direct_tcp" nodes; the tunnel address when it is
// set and the node is "online"; the public address otherwise.
std::string get_ssh_ip(const core::Node& node);

// Runs `command` as user@ip:port. Failure texts: "command timed out after <timeout>s" or
// "remote command failed (exit <code>)", each followed by ": " and the trimmed standard error
// (else standard output) when there is one.
SshResult run_ssh_direct(const std::string& ip, const std::string& password,
                         const std::string& command, double timeout = 30, int port = 22,
                         const std::string& user = "root");

// Runs `command` as root on the node's SSH address. A failure adds one to the node's
// retry_count in the status cache; its description names the argument list and the exit
// status or the limit.
SshResult run_ssh_command(const core::Node& node, const std::string& command, double timeout = 30);

// "sshpass -e ssh <options...> <target> <command>": every SSH command line of the panel.
std::vector<std::string> sshpass_argv(const std::vector<std::string>& options,
                                      const std::string& target, const std::string& command);
// Runs such a command line with the password in the child's SSHPASS only (and `input`, when
// given, on its standard input).
proc::Result run_sshpass(const std::vector<std::string>& argv, const std::string& password,
                         double timeout, std::optional<std::string> input = std::nullopt);
// A command's output as the runners report it: decoded (invalid bytes as U+FFFD) and trimmed.
std::string ssh_text(const std::string& raw);

// The argument lists of the two runners (without the password, which goes in SSHPASS).
std::vector<std::string> ssh_direct_argv(const std::string& ip, const std::string& command,
                                         int port, const std::string& user);
std::vector<std::string> ssh_node_argv(const std::string& address, const std::string& command);

}  // namespace tarvo::nodes
