#include "maintenance/cluster_migration/node_migration.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "maintenance/cluster_migration/installer_source.hpp"
#include "maintenance/cluster_migration/local_credentials.hpp"
#include "maintenance/cluster_migration/local_services.hpp"
#include "nodes/session_end.hpp"
#include "nodes/ssh.hpp"
#include "protocols/wireguard/wg1/peer_push.hpp"

namespace tarvo::cluster_migration {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeredocEnd = "EOF";

// A checked command that did not end well.
class StepFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<std::string> connection_options() {
  std::vector<std::string> options = nodes::ssh_host_key_options();
  options.insert(options.end(), {"-o", NODE_SSH_CONNECT_TIMEOUT, "-o", "LogLevel=ERROR"});
  return options;
}

class NodeShell {
 public:
  explicit NodeShell(const NodeRecord& node) : node_(node) {
    nodes::check_ssh_target(node.ip_address, "root");
  }

  // The command's result; a checked one that fails throws StepFailed.
  proc::Result run(const std::string& command, double timeout, bool checked = true) const {
    std::vector<std::string> argv =
        nodes::sshpass_argv(connection_options(), "root@" + node_.ip_address, command);
    return finish(argv, nodes::run_sshpass(argv, node_.ssh_password, timeout), timeout, checked);
  }
  bool probe(const std::string& command) const {
    return run(command, NODE_STEP_TIMEOUT, false).ok();
  }
  // Copies a local file (a real path) to a path on the node.
  proc::Result copy(const std::string& local, const std::string& remote,
                    bool checked = true) const {
    std::vector<std::string> argv = {"sshpass", "-e", "scp"};
    for (std::string& option : connection_options()) argv.push_back(std::move(option));
    std::string host = node_.ip_address.find(':') != std::string::npos
                           ? "[" + node_.ip_address + "]"
                           : node_.ip_address;
    argv.push_back(local);
    argv.push_back("root@" + host + ":" + remote);
    return finish(argv, nodes::run_sshpass(argv, node_.ssh_password, NODE_STEP_TIMEOUT),
                  NODE_STEP_TIMEOUT, checked);
  }

 private:
  static proc::Result finish(const std::vector<std::string>& argv, proc::Result result,
                             double timeout, bool checked) {
    if (checked && !result.ok()) {
      throw StepFailed(nodes::command_failure_text(argv, result, timeout));
    }
    return result;
  }
  const NodeRecord& node_;
};

// The private folder and the script file made in it; both removed when the object goes.
class LocalScript {
 public:
  explicit LocalScript(const std::string& content) {
    dir_ = files::make_private_temp_dir("tarvo-node-sync-");
    try {
      write(content);
    } catch (...) {
      remove();
      throw;
    }
  }
  LocalScript(const LocalScript&) = delete;
  LocalScript& operator=(const LocalScript&) = delete;
  ~LocalScript() { remove(); }
  const std::string& path() const { return path_; }

 private:
  void write(std::string_view content) {
    std::string tmpl = dir_ + "/sync_node_XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw std::runtime_error("cannot create the node script");
    path_ = tmpl;
    files::Fd owned(fd);
    while (!content.empty()) {
      ssize_t n = ::write(owned.get(), content.data(), content.size());
      if (n <= 0) throw std::runtime_error("cannot write the node script");
      content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (owned.close() != 0) throw std::runtime_error("cannot write the node script");
  }
  void remove() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string dir_, path_;
};

bool local_file(const std::string& system_path) {
  std::error_code ec;
  return fs::is_regular_file(paths::real(system_path), ec);
}

// The node fetches the WireGuard installer itself, kept only with the pinned digest.
void download_wireguard_on_node(const NodeShell& shell) {
  const std::string url = installer_url(WIREGUARD_INSTALLER);
  const std::string digest = installer_sha256(WIREGUARD_INSTALLER);
  if (url.empty()) throw StepFailed("no installer address is set (installer_scripts_base_url)");
  if (digest.empty()) {
    throw StepFailed(std::string("no pinned SHA-256 digest for ") + WIREGUARD_INSTALLER);
  }
  if (std::string refusal = httpclient::outside_download_refusal(url); !refusal.empty()) {
    throw StepFailed(refusal);
  }
  const std::string part = std::string(WIREGUARD_INSTALLER_PATH) + ".download";
  shell.run("curl -fsSL --retry 3 --retry-delay 2 --proto-redir =https -o " + part + " " +
                proc::shell_quote(url) + " && echo " + proc::shell_quote(digest + "  " + part) +
                " | sha256sum -c --quiet - && mv -f " + part + " " + WIREGUARD_INSTALLER_PATH +
                " || { rm -f " + part + "; exit 1; }",
            NODE_STEP_TIMEOUT);
}

void install_missing_software(const NodeShell& shell, const std::string& l2tp_path,
                              const std::string& cisco_path) {
  if (!shell.probe("which ocserv")) {
    shell.copy(paths::real(cisco_path), CISCO_INSTALLER_PATH);
    shell.run(std::string("bash ") + CISCO_INSTALLER_PATH, NODE_INSTALLER_TIMEOUT);
  }
  if (!shell.probe("which xl2tpd")) {
    shell.copy(paths::real(l2tp_path), L2TP_INSTALLER_PATH);
    shell.run(std::string("bash ") + L2TP_INSTALLER_PATH, NODE_INSTALLER_TIMEOUT);
  }
  if (!shell.probe("which wg")) {
    if (!shell.copy(paths::real(WIREGUARD_INSTALLER_PATH), WIREGUARD_INSTALLER_PATH, false).ok()) {
      download_wireguard_on_node(shell);
    }
    shell.run(std::string("chmod +x ") + WIREGUARD_INSTALLER_PATH + " && bash " +
                  WIREGUARD_INSTALLER_PATH,
              NODE_INSTALLER_TIMEOUT);
  }
  if (!shell.probe(std::string("test -x ") + SINGBOX_PROGRAM) &&
      local_file(SINGBOX_INSTALLER_PATH)) {
    shell.copy(paths::real(SINGBOX_INSTALLER_PATH), SINGBOX_INSTALLER_PATH);
    shell.run(
        std::string("chmod +x ") + SINGBOX_INSTALLER_PATH + " && bash " + SINGBOX_INSTALLER_PATH,
        NODE_INSTALLER_TIMEOUT);
  }
}

std::string seconds_text(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

}  // namespace

std::string node_sync_script(const std::vector<UserRecord>& users,
                             const std::vector<std::string>& local_ocpasswd_lines, int& l2tp_count,
                             int& cisco_count) {
  std::string script = "#!/bin/bash\nmkdir -p /etc/ppp /etc/ocserv\n";
  script += std::string("cat > ") + CHAP_SECRETS_PATH + " <<'" + kHeredocEnd + "'\n";
  script += "# Secrets for L2TP/IPsec authentication\n";
  script += CHAP_SECRETS_COLUMNS;
  l2tp_count = 0;
  for (const UserRecord& user : users) {
    if (!user.enable_l2tp || user.l2tp_password.empty()) continue;
    if (!credential_text_safe(user.username) || !credential_text_safe(user.l2tp_password)) {
      log_skipped_credential("the node's L2TP line", user.username);
      continue;
    }
    script += "\"" + user.username + "\" l2tpd \"" + user.l2tp_password + "\" *\n";
    ++l2tp_count;
  }
  script += std::string(kHeredocEnd) + "\n";
  script += std::string("cat > ") + OCPASSWD_PATH + " <<'" + kHeredocEnd + "'\n";
  cisco_count = 0;
  for (const std::string& raw : local_ocpasswd_lines) {
    std::string line = pytext::strip(raw, " \t\r\n");
    if (!credential_text_safe(line) || line == kHeredocEnd) {
      log_skipped_credential("the node's Cisco line", line.substr(0, line.find(':')));
      continue;
    }
    script += line + "\n";
    ++cisco_count;
  }
  script += std::string(kHeredocEnd) + "\n";
  script += "systemctl restart xl2tpd ipsec ocserv || true\n";
  return script;
}

std::pair<bool, std::string> process_single_node_migration(
    db::UnitOfWork& uow, httpclient::Client& agents, const NodeRecord& node_data,
    const std::string& l2tp_path, const std::string& cisco_path,
    const std::vector<UserRecord>& user_list,
    const std::vector<std::string>& local_ocpasswd_lines) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& name = node_data.name;
  int l2tp_count = 0, cisco_count = 0;
  double duration = 0;
  try {
    NodeShell shell(node_data);
    if (!shell.probe("echo 1")) return {false, "⚠️ Node " + name + " Unreachable!"};
    install_missing_software(shell, l2tp_path, cisco_path);
    {
      LocalScript script(
          node_sync_script(user_list, local_ocpasswd_lines, l2tp_count, cisco_count));
      shell.copy(script.path(), NODE_SYNC_SCRIPT);
      // The script restarts the node's L2TP, IPsec and Cisco daemons: their sessions' counters
      // are read first.
      nodes::read_before_sessions_end("the restart of the L2TP and Cisco daemons on node " + name);
      shell.run(std::string("bash ") + NODE_SYNC_SCRIPT, NODE_STEP_TIMEOUT);
      shell.run(std::string("rm -f ") + NODE_SYNC_SCRIPT, NODE_STEP_TIMEOUT, false);
    }
    duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } catch (const std::exception& e) {
    return {false, "Error syncing " + name + ": " + e.what()};
  }
  int64_t wg_count = 0;
  try {
    std::optional<core::Node> row = core::nodes().get(uow, node_data.id);
    wg_count = wireguard::sync_all_wg1_peers_to_node_ex(agents, row ? &*row : nullptr).second;
  } catch (const std::exception&) {
    wg_count = 0;
  }
  return {true, "Node " + name + " Synced in " + seconds_text(duration) + "s | 👥 L2TP : " +
                    std::to_string(l2tp_count) + " | 🔐 Cisco : " + std::to_string(cisco_count) +
                    " | 🛡️ WG : " + std::to_string(wg_count)};
}

}  // namespace tarvo::cluster_migration
