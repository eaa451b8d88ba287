#include "nodes/ssh.hpp"

#include <exception>

#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "nodes/node_status_cache.hpp"

namespace tarvo::nodes {
namespace {

constexpr const char* kHostKeyOption = "StrictHostKeyChecking=accept-new";

proc::Result run_with_password(const std::vector<std::string>& argv, const std::string& password,
                               double timeout) {
  return proc::run(argv, {.env = {{"SSHPASS", password}}, .timeout = timeout});
}

std::string trimmed(const std::string& text) {
  return pytext::strip(pytext::decode_replace(text));
}

// Python's repr() of the argument list.
std::string argv_repr(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ", ";
    out += pytext::repr_str(argv[i]);
  }
  return out + "]";
}

}  // namespace

std::string get_node_agent_ip(const core::Node& node) {
  return node.ip_address;
}

std::string get_ssh_ip(const core::Node& node) {
  if (node.communication_method == "direct_tcp") return node.ip_address;
  if (node.wg_ip && !node.wg_ip->empty() && node.status == "online") return *node.wg_ip;
  return node.ip_address;
}

std::vector<std::string> ssh_direct_argv(const std::string& ip, const std::string& command,
                                         int port, const std::string& user) {
  return {"sshpass",
          "-e",
          "ssh",
          "-o",
          kHostKeyOption,
          "-o",
          "ConnectTimeout=15",
          "-o",
          "ServerAliveInterval=10",
          "-o",
          "ServerAliveCountMax=2",
          "-o",
          "LogLevel=ERROR",
          "-p",
          std::to_string(port),
          user + "@" + ip,
          command};
}

std::vector<std::string> ssh_node_argv(const std::string& address, const std::string& command) {
  return {"sshpass",
          "-e",
          "ssh",
          "-o",
          kHostKeyOption,
          "-o",
          "ConnectTimeout=10",
          "-o",
          "ServerAliveInterval=10",
          "-o",
          "ServerAliveCountMax=2",
          "root@" + address,
          command};
}

SshResult run_ssh_direct(const std::string& ip, const std::string& password,
                         const std::string& command, double timeout, int port,
                         const std::string& user) {
  SshResult out;
  try {
    proc::Result r = run_with_password(ssh_direct_argv(ip, command, port, user), password, timeout);
    if (!r.started) {
      out.error = r.error;
      return out;
    }
    if (r.ok()) {
      out.success = true;
      out.output = trimmed(r.out);
      out.error = trimmed(r.err);
      return out;
    }
    std::string detail = trimmed(r.err);
    if (detail.empty()) detail = trimmed(r.out);
    out.error = r.timed_out ? "command timed out after " + pytext::number_text(timeout) + "s"
                            : "remote command failed (exit " + std::to_string(r.exit_code) + ")";
    if (!detail.empty()) out.error += ": " + detail;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

SshResult run_ssh_command(const core::Node& node, const std::string& command, double timeout) {
  SshResult out;
  try {
    std::vector<std::string> argv = ssh_node_argv(get_ssh_ip(node), command);
    proc::Result r = run_with_password(argv, node.ssh_password, timeout);
    if (r.ok()) {
      out.success = true;
      out.output = trimmed(r.out);
      out.error = trimmed(r.err);
      out.retry_count = 0;
      if (auto record = node_status(node.id)) {
        auto count = record->find("retry_count");
        if (count != record->end() && count->is_number_integer()) {
          out.retry_count = count->get<int64_t>();
        }
      }
      return out;
    }
    if (!r.started) {
      out.error = r.error;
    } else if (r.timed_out) {
      out.error = "Command '" + argv_repr(argv) + "' timed out after " +
                  pytext::number_text(timeout) + " seconds";
    } else {
      out.error = "Command '" + argv_repr(argv) + "' returned non-zero exit status " +
                  std::to_string(r.exit_code) + ".";
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  out.retry_count = update_node_status(node.id, [](pyjson::Json& record) {
    auto count = record.find("retry_count");
    int64_t next =
        (count != record.end() && count->is_number_integer() ? count->get<int64_t>() : 0) + 1;
    record["retry_count"] = next;
    return next;
  });
  return out;
}

}  // namespace tarvo::nodes
