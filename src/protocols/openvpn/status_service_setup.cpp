#include "protocols/openvpn/status_service_setup.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "base/route_address.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/ssh.hpp"
#include "protocols/openvpn/agent_download.hpp"

namespace tarvo::openvpn {
namespace {

namespace fs = std::filesystem;

constexpr const char* AGENT_FILE_NAME = "tarvo-agent";
constexpr const char* UNIT_PATH = "/etc/systemd/system/openvpn-status-server.service";

std::optional<std::string> find_local_agent() {
  for (const std::string& candidate : local_agent_candidates()) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::string packages_command() {
  std::string install = "apt-get install -y -q --no-install-recommends";
  for (const std::string& package : node_agent_runtime_packages()) install += " " + package;
  for (const std::string& package : node_command_packages()) install += " " + package;
  // Known lists are tried first; a node whose lists are missing or stale refreshes them once.
  return "export DEBIAN_FRONTEND=noninteractive; " + install + " || { apt-get update -q && " +
         install + "; }";
}

// The settings (only the main server's address, as the node sees it) and the unit file.
std::string files_command(const std::string& main_server) {
  pyjson::Json settings = pyjson::Json::object();
  settings["main_server"] = main_server;
  std::string config = NODE_AGENT_CONFIG;
  return "mkdir -p -m 700 " + std::string(NODE_AGENT_CONFIG_DIR) + " && install -m 600 /dev/null " +
         config + " && printf '%s\\n' " + proc::shell_quote(pyjson::dumps(settings)) + " > " +
         config + " && cat <<EOF > " + UNIT_PATH + "\n" + node_agent_unit_text() + "EOF";
}

std::vector<std::string> remote_commands(const std::string& main_server) {
  return {std::string("chmod +x ") + NODE_AGENT_UPLOAD + " && mv -f " + NODE_AGENT_UPLOAD + " " +
              NODE_AGENT_PROGRAM,
          files_command(main_server), "systemctl daemon-reload",
          std::string("systemctl enable ") + NODE_AGENT_UNIT,
          std::string("systemctl restart ") + NODE_AGENT_UNIT};
}

// One remote command; false after the failure line.
bool run_remote(const core::Node& node, const std::string& command, double timeout) {
  nodes::SshResult r = nodes::run_ssh_direct(node.ip_address, node.ssh_password, command, timeout);
  if (!r.success) {
    log::error("Failed to execute command on node {}. Error: {}", log::shown(node.name), r.error);
  }
  return r.success;
}

bool install_on_node(const core::Node& node, const std::string& program,
                     const AgentSetupLimits& limits) {
  std::string main_server = route::local_address_to(node.ip_address);
  nodes::SshResult copied = nodes::copy_file_direct(node.ip_address, node.ssh_password, program,
                                                    NODE_AGENT_UPLOAD, limits.copy);
  if (!copied.success) throw std::runtime_error(copied.error);
  if (!run_remote(node, packages_command(), limits.packages)) return false;
  std::vector<std::string> commands = remote_commands(main_server);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (!run_remote(node, commands[i], limits.command)) return false;
    // After the settings, before the unit starts: the node's secret, on the command's standard
    // input, never on a command line.
    if (i == 1 && node.agent_secret && !node.agent_secret->empty() &&
        !nodes::write_agent_secret_on_node(node, *node.agent_secret, limits.command)) {
      return false;
    }
  }
  return true;
}

}  // namespace

const std::vector<std::string>& node_agent_runtime_packages() {
  static const std::vector<std::string> packages{"libcrypt1",
                                                 "libcurl4",
                                                 "libfmt9",
                                                 "libicu72",
                                                 "libpcre2-8-0",
                                                 "libpq5",
                                                 "libsimdjson14",
                                                 "libsoci-core4.0",
                                                 "libsoci-postgresql4.0",
                                                 "libsoci-sqlite3-4.0",
                                                 "libspdlog1.10",
                                                 "libsqlite3-0",
                                                 "libssl3",
                                                 "zlib1g"};
  return packages;
}

const std::vector<std::string>& node_command_packages() {
  static const std::vector<std::string> packages{
      "bash",             // bash -s, the installers
      "ca-certificates",  // curl's check of an https server
      "coreutils",        // base64, cat, chmod, install, mkdir, mv, rm, sha256sum, tr
      "curl",             // the node's own fetch of the published agent
      "findutils",        // find
      "grep",             // grep
      "gzip",             // tar -z
      "iproute2",         // ip
      "mawk",             // awk
      "procps",           // pkill
      "sed",              // sed
      "systemd",          // systemctl
      "tar"};             // tar
  return packages;
}

std::vector<std::string> local_agent_candidates() {
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  return {paths::program_dir() + "/" + AGENT_FILE_NAME,
          ec ? std::string(AGENT_FILE_NAME) : cwd + "/" + AGENT_FILE_NAME,
          paths::real(NODE_AGENT_PROGRAM)};
}

std::string node_agent_unit_text() {
  return std::string(
             "[Unit]\n"
             "Description=OpenVPN Status Python HTTP Server for Panel\n"
             "After=network.target\n"
             "\n"
             "[Service]\n"
             "Type=simple\n"
             "User=root\n"
             "WorkingDirectory=/root/\n"
             "Environment=PYTHONUNBUFFERED=1\n"
             "ExecStart=") +
         NODE_AGENT_PROGRAM +
         "\n"
         "Restart=always\n"
         "RestartSec=3\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool setup_openvpn_status_service_on_node(const core::Node& node, const AgentSetupLimits& limits) {
  log::info("Starting setup of openvpn_status.py service on node {} ({})", log::shown(node.name),
            log::shown(node.ip_address));
  std::string temp_dir;
  bool ok = false;
  try {
    std::optional<std::string> local = find_local_agent();
    temp_dir = files::make_private_temp_dir("tarvo-agent-");
    std::string program;
    if (local) {
      program = *local;
      log::info("Deploying local agent to node: {}", log::shown(program));
    } else {
      program = temp_dir + "/" + AGENT_FILE_NAME;
      download_node_agent(program);
      log::warning("Local openvpn_status.py not found; fetched from GitHub as fallback.");
    }
    ok = install_on_node(node, program, limits);
    if (ok) {
      log::info("openvpn_status.py service setup completed successfully on node {}.",
                log::shown(node.name));
    }
  } catch (const std::exception& e) {
    log::error("openvpn_status.py service setup failed on node {}: {}", log::shown(node.name),
               e.what());
    ok = false;
  }
  if (!temp_dir.empty()) {
    std::error_code ec;
    fs::remove_all(temp_dir, ec);
  }
  return ok;
}

}  // namespace tarvo::openvpn
