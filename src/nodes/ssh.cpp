#include "nodes/ssh.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "base/line_field.hpp"
#include "base/line_text.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "nodes/status_cache.hpp"

namespace tarvo::nodes {
std::string get_node_agent_ip(const core::Node& node) {
  return node.ip_address;
}

std::string get_ssh_ip(const core::Node& node) {
  if (node.communication_method == "direct_tcp") return node.ip_address;
  if (node.wg_ip && !node.wg_ip->empty() && node.status == "online") return *node.wg_ip;
  return node.ip_address;
}

namespace {

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_host_name(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = host.find('.', start);
    if (end == std::string::npos) end = host.size();
    std::size_t length = end - start;
    if (length == 0 || length > 63) return false;
    if (!is_alnum(host[start]) || !is_alnum(host[end - 1])) return false;
    for (std::size_t i = start; i < end; ++i) {
      if (!is_alnum(host[i]) && host[i] != '-') return false;
    }
    if (end == host.size()) return true;
    start = end + 1;
  }
}

bool is_user_name(const std::string& user) {
  if (user.empty() || user.size() > 32) return false;
  if (!(is_alnum(user[0]) && !(user[0] >= '0' && user[0] <= '9')) && user[0] != '_') return false;
  for (char c : user) {
    if (!is_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::string ssh_target_refusal(const std::string& host, const std::string& user) {
  if (!is_ip_literal(host) && !is_host_name(host)) {
    return "refusing the SSH address " + pytext::repr_str(host) +
           ": neither an IP address nor a host name";
  }
  if (!is_user_name(user)) {
    return "refusing the SSH user " + pytext::repr_str(user) + ": not a plain user name";
  }
  return "";
}

void check_ssh_target(const std::string& host, const std::string& user) {
  if (std::string reason = ssh_target_refusal(host, user); !reason.empty()) {
    throw std::invalid_argument(reason);
  }
}

std::vector<std::string> sshpass_argv(const std::vector<std::string>& options,
                                      const std::string& target, const std::string& command) {
  std::size_t at = target.find('@');
  if (at == std::string::npos) throw std::invalid_argument("SSH target without a user: " + target);
  check_ssh_target(target.substr(at + 1), target.substr(0, at));
  std::vector<std::string> argv = {"sshpass", "-e", "ssh"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(target);
  argv.push_back(command);
  return argv;
}

proc::Result run_sshpass(const std::vector<std::string>& argv, const std::string& password,
                         double timeout, std::optional<std::string> input) {
  // sshpass types the password as one line at the prompt: one that would break it starts nothing.
  if (line_text::breaks_line(password)) {
    auto target = std::find_if(argv.begin(), argv.end(), [](const std::string& word) {
      return !word.starts_with('-') && word.find('@') != std::string::npos;
    });
    proc::Result refused;
    refused.started = false;
    refused.exit_code = proc::kNotStarted;
    refused.error =
        line_text::line_refusal("the SSH login " + log::shown(target == argv.end() ? "" : *target),
                                "ssh_password", password, line_text::REMOTE_COMMAND)
            .value_or("");
    return refused;
  }
  proc::Result r = proc::run(
      argv, {.input = std::move(input), .env = {{"SSHPASS", password}}, .timeout = timeout});
  if (!r.started && !r.timed_out && !argv.empty() && argv.front() == "sshpass" &&
      !proc::on_path("sshpass")) {
    r.error = SSHPASS_MISSING_MESSAGE;
  }
  return r;
}

std::string ssh_text(const std::string& raw) {
  return pytext::strip(pytext::decode_replace(raw));
}

std::vector<std::string> ssh_host_key_options() {
  std::string known_hosts = paths::real(SSH_KNOWN_HOSTS);
  paths::make_dirs(paths::parent(known_hosts), 0700);
  return {"-o", SSH_HOST_KEY_OPTION, "-o", "UserKnownHostsFile=" + known_hosts};
}

std::string command_failure_text(const std::vector<std::string>& argv, const proc::Result& result,
                                 double timeout) {
  if (result.ok()) return "";
  if (!result.started) return result.error;
  if (result.timed_out) {
    return "Command '" + pytext::repr_list(argv) + "' timed out after " +
           pytext::number_text(timeout) + " seconds";
  }
  return "Command '" + pytext::repr_list(argv) + "' returned non-zero exit status " +
         std::to_string(result.exit_code) + ".";
}

std::vector<std::string> ssh_direct_argv(const std::string& ip, const std::string& command,
                                         int port, const std::string& user) {
  std::vector<std::string> options = ssh_host_key_options();
  options.insert(options.end(),
                 {"-o", "ConnectTimeout=15", "-o", "ServerAliveInterval=10", "-o",
                  "ServerAliveCountMax=2", "-o", "LogLevel=ERROR", "-p", std::to_string(port)});
  return sshpass_argv(options, user + "@" + ip, command);
}

std::vector<std::string> scp_argv(const std::string& ip, const std::string& source,
                                  const std::string& target, int port, const std::string& user) {
  check_ssh_target(ip, user);
  std::vector<std::string> argv = {"sshpass", "-e", "scp"};
  for (std::string& option : ssh_host_key_options()) argv.push_back(std::move(option));
  argv.insert(argv.end(), {"-o", "ConnectTimeout=15", "-o", "LogLevel=ERROR", "-P",
                           std::to_string(port), source});
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  argv.push_back(user + "@" + host + ":" + target);
  return argv;
}

std::vector<std::string> ssh_node_argv(const std::string& address, const std::string& command) {
  std::vector<std::string> options = ssh_host_key_options();
  options.insert(options.end(), {"-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=10", "-o",
                                 "ServerAliveCountMax=2"});
  return sshpass_argv(options, "root@" + address, command);
}

namespace {

SshResult run_direct(const std::string& ip, const std::string& password, const std::string& command,
                     double timeout, int port, const std::string& user,
                     std::optional<std::string> input) {
  SshResult out;
  try {
    proc::Result r =
        run_sshpass(ssh_direct_argv(ip, command, port, user), password, timeout, std::move(input));
    if (!r.started) {
      out.error = r.error;
      return out;
    }
    if (r.ok()) {
      out.success = true;
      out.output = ssh_text(r.out);
      out.error = ssh_text(r.err);
      return out;
    }
    out.unreached = r.timed_out || r.exit_code == SSH_CONNECTION_FAILED;
    std::string detail = ssh_text(r.err);
    if (detail.empty()) detail = ssh_text(r.out);
    out.error = r.timed_out ? "command timed out after " + pytext::number_text(timeout) + "s"
                            : "remote command failed (exit " + std::to_string(r.exit_code) + ")";
    if (!detail.empty()) out.error += ": " + detail;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace

SshResult run_ssh_direct(const std::string& ip, const std::string& password,
                         const std::string& command, double timeout, int port,
                         const std::string& user) {
  return run_direct(ip, password, command, timeout, port, user, std::nullopt);
}

SshResult run_ssh_direct_input(const std::string& ip, const std::string& password,
                               const std::string& command, const std::string& input,
                               double timeout) {
  return run_direct(ip, password, command, timeout, 22, "root", input);
}

SshResult copy_file_direct(const std::string& ip, const std::string& password,
                           const std::string& source, const std::string& target, double timeout,
                           int port, const std::string& user) {
  SshResult out;
  try {
    std::vector<std::string> argv = scp_argv(ip, source, target, port, user);
    proc::Result r = run_sshpass(argv, password, timeout);
    out.success = r.ok();
    out.error = command_failure_text(argv, r, timeout);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

namespace {

SshResult run_on_node(const core::Node& node, const std::string& command, double timeout,
                      std::optional<std::string> input) {
  SshResult out;
  try {
    std::vector<std::string> argv = ssh_node_argv(get_ssh_ip(node), command);
    proc::Result r = run_sshpass(argv, node.ssh_password, timeout, std::move(input));
    if (r.ok()) {
      out.success = true;
      out.output = ssh_text(r.out);
      out.error = ssh_text(r.err);
      out.retry_count = cached_retry_count(node.id);
      return out;
    }
    out.unreached = r.timed_out || r.exit_code == SSH_CONNECTION_FAILED;
    out.error = command_failure_text(argv, r, timeout);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  out.retry_count = raise_retry_count(node.id);
  return out;
}

}  // namespace

std::string ssh_failure_words(const SshResult& result) {
  if (result.unreached) {
    return "the node did not answer over SSH. Check that it is running and reachable from this "
           "server, then try again.";
  }
  return "the command failed on the node. The panel log has the detail.";
}

SshResult run_ssh_command(const core::Node& node, const std::string& command, double timeout) {
  return run_on_node(node, command, timeout, std::nullopt);
}

SshResult run_ssh_command_input(const core::Node& node, const std::string& command,
                                const std::string& input, double timeout) {
  return run_on_node(node, command, timeout, input);
}

}  // namespace tarvo::nodes
