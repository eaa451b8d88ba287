#include "protocols/openvpn/agent_upkeep.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/ssh.hpp"
#include "protocols/openvpn/agent_download.hpp"
#include "protocols/openvpn/status_service_setup.hpp"

namespace tarvo::openvpn {
namespace {

namespace fs = std::filesystem;

void say(const std::string& text) {
  log::console(AGENT_INSTALLER_PREFIX + text);
}

bool any_local_agent() {
  for (const std::string& candidate : local_agent_candidates()) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return true;
  }
  return false;
}

// The bytes of the first local copy that holds any; nothing when every copy is missing or empty.
// A copy that exists but cannot be read is an error.
std::optional<std::string> local_agent_bytes() {
  for (const std::string& candidate : local_agent_candidates()) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec) || fs::file_size(candidate, ec) == 0 || ec) continue;
    std::ifstream in(candidate, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + candidate);
    if (!bytes.empty()) return bytes;
  }
  return std::nullopt;
}

// What follows the fetch or the decode into the temporary file: made executable and moved over
// the program; on any failure the temporary file goes and the command fails.
std::string put_in_place() {
  const std::string temp = NODE_AGENT_UPLOAD;
  return " && chmod +x " + temp + " && mv -f " + temp + " " + NODE_AGENT_PROGRAM + " || { rm -f " +
         temp + "; false; }";
}

std::string node_download_command(const AgentDownloadSource& source) {
  if (std::string refused = agent_download_refusal(source); !refused.empty()) {
    throw std::runtime_error(refused);
  }
  const std::string temp = NODE_AGENT_UPLOAD;
  return "curl -fsSL --max-time " + std::to_string(AGENT_NODE_DOWNLOAD_TIMEOUT) + " -o " + temp +
         " " + proc::shell_quote(source.url) + " && printf '%s  %s\\n' " +
         proc::shell_quote(pytext::lower(source.sha256)) + " " + temp +
         " | sha256sum -c --status -" + put_in_place();
}

struct RemoteCommand {
  std::string line;
  std::optional<std::string> input;
};

std::vector<RemoteCommand> update_commands(const core::Node& node) {
  std::vector<RemoteCommand> commands;
  if (std::optional<std::string> bytes = local_agent_bytes()) {
    commands.push_back({"base64 -d > " + std::string(NODE_AGENT_UPLOAD) + put_in_place(),
                        crypto::b64encode(*bytes)});
  } else {
    commands.push_back({node_download_command(agent_download_source()), std::nullopt});
  }
  commands.push_back({std::string("chmod +x ") + NODE_AGENT_PROGRAM, std::nullopt});
  // The node's secret, which the restarted agent reads: from then on it takes signed requests
  // only.
  if (node.agent_secret && !node.agent_secret->empty()) {
    commands.push_back({nodes::agent_secret_write_command(),
                        nodes::agent_secret_write_input(node, *node.agent_secret)});
  }
  commands.push_back({std::string("systemctl restart ") + NODE_AGENT_UNIT, std::nullopt});
  return commands;
}

}  // namespace

void ensure_agent_exists(const StopWait& wait) {
  try {
    if (!wait(AGENT_CHECK_DELAY)) return;
    if (any_local_agent()) {
      say("File exists. Skipping.");
      return;
    }
    say("File missing. Downloading...");
    download_node_agent(NODE_AGENT_PROGRAM);
    say("Installed successfully.");
  } catch (const std::exception& e) {
    say(std::string("Error: ") + e.what());
  }
}

AgentCheck::AgentCheck(StopWait wait) : wait_(std::move(wait)) {}

AgentCheck::~AgentCheck() {
  stop();
}

void AgentCheck::start() {
  // The wait is counted from the start, not from when the new thread first runs.
  thread_.start(
      [this] {
        ensure_agent_exists(wait_ ? wait_ : [this](double s) {
          return thread_.wait_until(thread_.started_at() + s);
        });
      },
      "OpenVPN agent upkeep");
}

void AgentCheck::stop() {
  thread_.stop();
}

AgentUpdateResult update_agent_on_node_task(const core::Node& node) {
  try {
    for (const RemoteCommand& command : update_commands(node)) {
      nodes::SshResult result =
          command.input
              ? nodes::run_ssh_direct_input(node.ip_address, node.ssh_password, command.line,
                                            *command.input, AGENT_UPDATE_COMMAND_TIMEOUT)
              : nodes::run_ssh_direct(node.ip_address, node.ssh_password, command.line,
                                      AGENT_UPDATE_COMMAND_TIMEOUT);
      if (!result.success) {
        return {false, "Command failed: " + command.line + " | Error: " + result.error};
      }
    }
    return {true, "Agent updated successfully."};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace tarvo::openvpn
