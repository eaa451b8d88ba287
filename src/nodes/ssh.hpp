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
#include "core/model/servers.hpp"

namespace tarvo::nodes {

// The host-key rule of every SSH connection: keep the first key an address shows, require it after.
inline constexpr const char* SSH_HOST_KEY_OPTION = "StrictHostKeyChecking=accept-new";
// Where root keeps the host keys seen (a system path).
inline constexpr const char* SSH_KNOWN_HOSTS = "/root/.ssh/known_hosts";

struct SshResult {
  bool success = false;
  std::string output;  // standard output, trimmed; "" on failure
  std::string error;   // standard error, trimmed, on success; the failure's description otherwise
  std::optional<int64_t> retry_count{};      // run_ssh_command: the node's failure counter after it
  std::optional<std::string> node_status{};  // safe_run_ssh_command: the status that decided
  // The runners: the node did not answer over SSH (ssh's own exit status 255, or the time limit).
  bool unreached = false;
};

// ssh's exit status when the connection itself failed.
inline constexpr int SSH_CONNECTION_FAILED = 255;

// The operator's words for a failed SSH run, without the command line or its exit status (the
// caller logs result.error): "the node did not answer over SSH..." or "the command failed on the
// node...".
std::string ssh_failure_words(const SshResult& result);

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
// The same with `input` on the remote command's standard input (file contents that must not
// appear on a command line: "umask 077; cat > <file>").
SshResult run_ssh_direct_input(const std::string& ip, const std::string& password,
                               const std::string& command, const std::string& input,
                               double timeout = 30);

// Runs `command` as root on the node's SSH address. A failure adds one to the node's
// retry_count in the status cache; its description names the argument list and the exit
// status or the limit.
SshResult run_ssh_command(const core::Node& node, const std::string& command, double timeout = 30);
// The same with `input` on the remote command's standard input, for a secret that must appear
// neither on a command line nor in a failure text ("umask 077; cat > <file>").
SshResult run_ssh_command_input(const core::Node& node, const std::string& command,
                                const std::string& input, double timeout = 30);

// Why a host or a user may not be given to ssh or scp: "" for an IP literal (IPv4 or IPv6) or a
// host name (dot-separated labels of letters, digits and inner hyphens), and a plain user name
// (a letter or underscore, then letters, digits, '.', '_' or '-', at most 32), so that a stored
// address is never read as an option ("-oProxyCommand=...") or as a second user or path.
std::string ssh_target_refusal(const std::string& host, const std::string& user);
// The same as an exception: std::invalid_argument with that reason.
void check_ssh_target(const std::string& host, const std::string& user);

// "sshpass -e ssh <options...> <target> <command>": every SSH command line of the panel. The
// target is "user@host"; a refused one (check_ssh_target) throws std::invalid_argument, which the
// runners turn into a failure without starting anything.
std::vector<std::string> sshpass_argv(const std::vector<std::string>& options,
                                      const std::string& target, const std::string& command);
// What a command line of the panel reports when the main server has no sshpass to start.
inline constexpr const char* SSHPASS_MISSING_MESSAGE =
    "sshpass is not installed on the main server: install the sshpass package";

// Runs such a command line with the password in the child's SSHPASS only (and `input`, when
// given, on its standard input). When sshpass cannot be found, the result's error is
// SSHPASS_MISSING_MESSAGE instead of the system's "No such file or directory". A password that
// would break its line at the prompt starts nothing: the result is not started, its error the
// refusal's words ("the SSH login root@<host>: ssh_password holds ...").
proc::Result run_sshpass(const std::vector<std::string>& argv, const std::string& password,
                         double timeout, std::optional<std::string> input = std::nullopt);
// A command's output as the runners report it: decoded (invalid bytes as U+FFFD) and trimmed.
std::string ssh_text(const std::string& raw);

// Copies a local file to `target` on user@ip:port with scp under sshpass (the password in SSHPASS
// only, the host key checked as for the commands). Failure texts: "Command '<argument list>'
// returned non-zero exit status <code>." or "Command '<argument list>' timed out after
// <timeout> seconds".
SshResult copy_file_direct(const std::string& ip, const std::string& password,
                           const std::string& source, const std::string& target, double timeout,
                           int port = 22, const std::string& user = "root");

// "-o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=<root's known_hosts>", the folder of
// that file made (0700) when missing, so the first key is kept there.
std::vector<std::string> ssh_host_key_options();

// The failure text of a command line that did not end well, as the node runner and the copy
// word it (see copy_file_direct); "" when the result is a success.
std::string command_failure_text(const std::vector<std::string>& argv, const proc::Result& result,
                                 double timeout);

// The argument lists of the two runners (without the password, which goes in SSHPASS).
std::vector<std::string> ssh_direct_argv(const std::string& ip, const std::string& command,
                                         int port, const std::string& user);
std::vector<std::string> ssh_node_argv(const std::string& address, const std::string& command);
// "sshpass -e scp <options...> -P <port> <source> user@ip:<target>" (an IPv6 address in brackets);
// a refused host or user throws as for sshpass_argv.
std::vector<std::string> scp_argv(const std::string& ip, const std::string& source,
                                  const std::string& target, int port, const std::string& user);

}  // namespace tarvo::nodes
