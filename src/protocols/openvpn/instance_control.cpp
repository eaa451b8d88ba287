#include "protocols/openvpn/instance_control.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/rules/columns.hpp"
#include "nodes/remote_write.hpp"
#include "nodes/session_end.hpp"
#include "nodes/ssh.hpp"
#include "protocols/openvpn/instance_config.hpp"
#include "protocols/openvpn/server_settings.hpp"

namespace tarvo::openvpn {
namespace {

struct StepResult {
  bool success = false;
  std::string output;
  std::string error;
};

class LocalCommandFailed : public std::runtime_error {
 public:
  explicit LocalCommandFailed(const std::string& detail)
      : std::runtime_error("Local command failed: " + detail) {}
};

// The step runner of one call: argv lists on the main server, shell lines on the node.
class StepRunner {
 public:
  StepRunner(const std::string& action, const std::optional<core::Node>& node)
      : action_(action), node_(node) {}

  bool remote() const { return node_.has_value(); }

  StepResult on_node(const std::string& command) const {
    nodes::SshResult r = nodes::run_ssh_command(*node_, command);
    return {r.success, r.output, r.error};
  }

  StepResult local(const std::vector<std::string>& argv, double timeout, bool check) const {
    proc::Result r = proc::run(argv, {.timeout = timeout});
    std::string err = r.err;
    if (!r.error.empty()) err += (err.empty() ? "" : "\n") + r.error;
    if (check && !r.ok()) {
      if (err.find("does not exist") != std::string::npos && action_ == "delete") {
        return {true, "", ""};
      }
      throw LocalCommandFailed(err);
    }
    return {r.ok(), r.out, err};
  }

 private:
  std::string action_;
  const std::optional<core::Node>& node_;
};

void real_sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void add_instance(const StepRunner& run, const core::PortProtocol& instance) {
  std::string text = generate_instance_config(instance);
  std::string path = instance_config_path(instance);
  std::string unit = core::service_name(instance);
  if (run.remote()) {
    run.on_node(nodes::remote_write_command(path, text));
    run.on_node("systemctl enable " + proc::shell_quote(unit));
    run.on_node("systemctl start " + proc::shell_quote(unit));
    return;
  }
  // Written directly: the text holds the configuration followed by one line feed.
  try {
    files::replace(path, text + "\n");
  } catch (const std::exception& e) {
    throw LocalCommandFailed(e.what());
  }
  run.local({"systemctl", "enable", unit}, LOCAL_SYSTEMCTL_TIMEOUT, true);
  run.local({"systemctl", "start", unit}, LOCAL_SYSTEMCTL_TIMEOUT, true);
}

// The process numbers of the listing's all-digit lines.
std::vector<std::string> listed_pids(const StepResult& listing) {
  std::vector<std::string> pids;
  if (!listing.success || listing.output.empty()) return pids;
  std::string text = pytext::strip(listing.output);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    if (pytext::is_ascii_digits(piece)) pids.push_back(piece);
    start = end + 1;
  }
  return pids;
}

// The local listing: the second column of every "ps aux" line that names the instance's
// configuration, as the node's pipeline prints it.
StepResult local_process_list(const StepRunner& run, const std::string& config_file_name) {
  StepResult r = run.local({"ps", "aux"}, LOCAL_PROCESS_TIMEOUT, false);
  if (!r.success) return r;
  std::string out;
  std::string needle = "openvpn --config " + config_file_name;
  for (std::string_view line : pytext::split_lines_keepends(r.output)) {
    if (line.find(needle) == std::string_view::npos) continue;
    std::vector<std::string> words = split_words(line);
    if (words.size() > 1) out += words[1] + "\n";
  }
  r.output = out;
  return r;
}

void remove_local_file(const std::string& path) {
  if (::unlink(paths::real(path).c_str()) != 0 && errno != ENOENT) {
    throw LocalCommandFailed("rm: cannot remove '" + path + "': " + std::strerror(errno));
  }
}

void delete_instance(const StepRunner& run, const core::PortProtocol& instance,
                     const Sleeper& sleep) {
  std::string path = instance_config_path(instance);
  std::string unit = core::service_name(instance);
  std::string name = core::config_file_name(instance);
  // The instance's clients' counters are read before the stop ends their sessions.
  nodes::read_before_sessions_end("the removal of " + unit);
  StepResult listing;
  if (run.remote()) {
    run.on_node("systemctl stop " + proc::shell_quote(unit));
    listing = run.on_node(remote_process_list_command(name));
  } else {
    run.local({"systemctl", "stop", unit}, LOCAL_SYSTEMCTL_TIMEOUT, false);
    listing = local_process_list(run, name);
  }
  for (const std::string& pid : listed_pids(listing)) {
    if (run.remote()) {
      run.on_node("kill -9 " + pid);
    } else {
      run.local({"kill", "-9", pid}, LOCAL_PROCESS_TIMEOUT, false);
    }
    log::info("Force-killed lingering process PID {} for {}", pid, log::shown(name));
  }
  sleep ? sleep(LINGERING_PROCESS_WAIT) : real_sleep(LINGERING_PROCESS_WAIT);
  if (run.remote()) {
    run.on_node("systemctl disable " + proc::shell_quote(unit));
    run.on_node("rm -f " + proc::shell_quote(path));
  } else {
    run.local({"systemctl", "disable", unit}, LOCAL_SYSTEMCTL_TIMEOUT, false);
    remove_local_file(path);
  }
}

}  // namespace

std::string instance_config_path(const core::PortProtocol& instance) {
  return INSTANCE_CONFIG_DIR + core::config_file_name(instance);
}

void check_instance(const core::PortProtocol& instance) {
  // The columns' own rules, as the forms and the restore apply them.
  if (rules::Refusal refused =
          rules::check_column("port_protocol", "protocol", {.text = instance.protocol})) {
    throw std::invalid_argument(*refused);
  }
  if (rules::Refusal refused = rules::check_column("port_protocol", "public_port",
                                                   {.text = "", .whole = instance.public_port})) {
    throw std::invalid_argument(*refused);
  }
}

std::string remote_process_list_command(const std::string& config_file_name) {
  return "ps aux | grep " + proc::shell_quote("[o]penvpn --config " + config_file_name) +
         " | awk '{print $2}'";
}

bool manage_instance_on_server(const core::PortProtocol& instance, const std::string& action,
                               const std::optional<core::Node>& node, const Sleeper& sleep) {
  if (action != "add" && action != "delete") return true;
  std::string where = node ? "node " + node->name : "main server";
  try {
    check_instance(instance);
    StepRunner run(action, node);
    if (action == "add") {
      add_instance(run, instance);
      log::info("Instance {}/{} ADDED on {}.", instance.public_port, instance.protocol,
                log::shown(where));
    } else {
      delete_instance(run, instance, sleep);
      log::info("Instance {}/{} REMOVED from {}.", instance.public_port, instance.protocol,
                log::shown(where));
    }
    return true;
  } catch (const std::exception& e) {
    log::error("Failed to {} instance on {}: {}", action, log::shown(where), e.what());
    return false;
  }
}

}  // namespace tarvo::openvpn
