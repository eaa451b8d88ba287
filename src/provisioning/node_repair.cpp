#include "provisioning/node_repair.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/httpclient.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/cooldown.hpp"
#include "nodes/ssh.hpp"
#include "nodes/status_check.hpp"
#include "nodes/unsigned_upgrade.hpp"
#include "nodes/wg/agent_keys.hpp"
#include "protocols/openvpn/main_service.hpp"

namespace tarvo::provision {
namespace {

using nodes::SshResult;

using pyjson::Json;

// One check and its repair: the remote commands, the texts of the log and the unit restarted.
struct Row {
  std::string check, label, passed, fix, attempt, fixed, failed, unit;
};

const Row AGENT_ROW{"systemctl is-active openvpn-status-server.service",
                    "Agent Status",
                    "Agent active.",
                    nodes::AGENT_RESTART_COMMAND,
                    "Restarting Agent...",
                    "Agent restarted.",
                    "Failed to restart Agent.",
                    "openvpn-status-server.service"};
const Row WG0_ROW{"systemctl is-active wg-quick@wg0",
                  "WG Status",
                  "WG active.",
                  "systemctl restart wg-quick@wg0",
                  "Restarting WG...",
                  "WG restarted.",
                  "Failed to restart WG.",
                  "wg-quick@wg0"};
const Row WG1_ROW{"systemctl is-active wg-quick@wg1",
                  "WG1 (customers) status",
                  "WG1 (customers) active.",
                  "systemctl restart wg-quick@wg1",
                  "Restarting WG1 (customers)...",
                  "WG1 (customers) restarted.",
                  "Failed to restart WG1 (customers).",
                  "wg-quick@wg1"};

// Whether a remote call got as far as a shell on the node: it ended well, or the command itself
// ended with a status of its own. ssh ends 255 when it cannot connect or log in, and sshpass 5 for
// a refused password and 6 or 7 for a host key it may not accept, with nothing of the command's
// said; a call that was not started or timed out never reached the node either.
bool reached_node(const SshResult& r) {
  if (r.success) return true;
  static constexpr std::string_view kFailed = "remote command failed (exit ";
  if (!r.error.starts_with(kFailed)) return false;
  const std::string_view rest = std::string_view(r.error).substr(kFailed.size());
  int code = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (code == 255) return false;
  if (code < 5 || code > 7) return true;
  const std::size_t colon = rest.find("): ");
  const std::string_view said = colon == std::string_view::npos ? "" : rest.substr(colon + 3);
  return !(said.empty() || said.find("Permission denied") != std::string_view::npos ||
           said.find("ost key") != std::string_view::npos);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

// The closing line's words for what the agent refused.
std::string refused_words(nodes::AgentRefusal check) {
  switch (check) {
    case nodes::AgentRefusal::sender:
      return "the panel's address";
    case nodes::AgentRefusal::unsigned_:
      return "unsigned request";
    case nodes::AgentRefusal::signature:
      return "signature";
    case nodes::AgentRefusal::time_window:
      return "node clock out of step";
    case nodes::AgentRefusal::replay:
      return "replay";
    case nodes::AgentRefusal::nonce_cache:
      return "too many requests";
  }
  return "request";
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

class Procedure {
 public:
  Procedure(db::Database& db, core::Node node) : db_(db), node_(std::move(node)) {}

  RepairRun run() {
    try {
      entry("info", "Starting diagnostics for Node '" + node_.name + "'...");
      if (!reachable()) {
        entry("error", "Node unreachable via public IP.");
        return {false, log_};
      }
      entry("success", "Public IP reachable.");
      if (auto upgraded = nodes::upgrade_agent_of_node(db_, node_)) {
        entry(upgraded->done ? "success" : "warning",
              upgraded->done
                  ? "Agent upgraded to signed requests."
                  : "Could not upgrade the agent to signed requests: " + upgraded->failure + ".");
      } else {
        renew_refused_secret();
      }
      check_and_fix(AGENT_ROW);
      if (node_.communication_method == "wireguard") check_and_fix(WG0_ROW);
      check_and_fix(WG1_ROW);
      std::optional<std::string> key = nodes::refresh_node_wg1_public_key(db_, node_);
      if (key && !key->empty()) {
        entry("success", "WG1 public key verified against the live node.");
      } else {
        entry("warning", "Could not verify the WG1 public key against the live node.");
      }
      openvpn_units();
      finish();
      return {true, log_};
    } catch (const std::exception& e) {
      entry("error", std::string("Error: ") + e.what());
    } catch (...) {
      entry("error", "Error: unknown error");
    }
    return {false, log_};
  }

 private:
  void entry(const std::string& status, const std::string& message) {
    log_.push_back(Json{{"status", status}, {"message", message}});
  }

  SshResult remote(const std::string& command, double timeout) {
    SshResult r = nodes::run_ssh_direct(node_.ip_address, node_.ssh_password, command, timeout);
    if (reached_node(r)) {
      reached_ = true;
    } else if (refusal_.empty()) {
      refusal_ = r.error.empty() ? std::string("no answer") : r.error;
      refusal_timed_out_ = r.error.starts_with("command timed out");
    }
    return r;
  }

  // The closing line: the status this run found (the agent asked now, never a cached answer: the
  // status the node keeps) and what failed, SSH refused among it.
  void finish() {
    nodes::NodeCheck found = nodes::probe_and_update_node_status(db_, node_.id);
    const std::string& status = found.status;
    std::vector<std::string> failed;
    if (!reached_ && !refusal_.empty()) {
      const std::string what = refusal_timed_out_ ? "SSH did not answer" : "SSH refused";
      entry("error", what + ": " + refusal_);
      failed.push_back(what);
    }
    if (found.status == "offline" && found.refused) {
      entry("error", "Agent refused the panel's request: " + found.error);
      failed.push_back("agent refused: " + refused_words(*found.refused));
    } else if (found.status == "offline") {
      entry("error", "Agent did not answer: " + (found.error.empty() ? "no answer" : found.error));
      failed.push_back("agent silent");
    }
    if (reached_) {
      for (const std::string& unit : not_started_) failed.push_back(unit + " would not start");
    }
    std::string line = "Done. Status: " + upper(status);
    if (!failed.empty()) line += " (" + joined(failed) + ")";
    entry("final", line);
  }

  // An agent that refuses the panel's signature holds another secret than the stored one (a
  // restored backup, say): the node gets a new one, and its agent is restarted to read it.
  void renew_refused_secret() {
    // The repair asks the agent itself, in its failure cool-down too.
    nodes::AgentProbe check;
    httpclient::Client once;
    const nodes::AgentAnswer answer =
        nodes::ask_agent_status(once, nodes::get_node_agent_ip(node_), std::chrono::seconds(10));
    if (answer.refused != nodes::AgentRefusal::signature) return;
    entry("warning", "Agent refused the panel's signature: its secret differs from the panel's.");
    switch (nodes::renew_agent_secret(db_, node_)) {
      case nodes::SecretRenewal::renewed:
        entry("success", "Agent given a new secret and restarted.");
        timeutil::pause(REPAIR_SETTLE_SECONDS);
        break;
      case nodes::SecretRenewal::not_written:
        entry("error",
              "Could not give the agent a new secret: the node did not take it over SSH. "
              "Nothing was changed.");
        break;
      case nodes::SecretRenewal::not_restarted:
        entry("error",
              "The agent was given a new secret, now held by the node and the panel, but the "
              "agent could not be restarted to read it. Restart the agent on the node, or run "
              "the repair again.");
        break;
    }
  }

  // Two pings from here, only to an address that cannot be read as an option.
  bool reachable() {
    if (!nodes::ssh_target_refusal(node_.ip_address, "root").empty()) return false;
    return proc::run({"ping", "-c", "2", "-W", "2", "--", node_.ip_address},
                     {.timeout = REPAIR_PING_TIMEOUT})
        .ok();
  }

  bool check(const std::string& command, const std::string& label, const std::string& passed) {
    entry("info", "Checking: " + label + "...");
    SshResult r = remote(command, REPAIR_CHECK_TIMEOUT);
    if (r.success && r.output.find("active") != std::string::npos) {
      entry("success", passed);
      return true;
    }
    entry("warning", label + ": " + pytext::strip(r.output.empty() ? r.error : r.output));
    return false;
  }

  bool fix(const std::string& command, const std::string& attempt, const std::string& fixed,
           const std::string& failed, const std::string& unit) {
    entry("info", attempt);
    SshResult r = remote(command, REPAIR_FIX_TIMEOUT);
    if (!r.success) {
      entry("error", failed + ": " + r.error);
      if (std::find(not_started_.begin(), not_started_.end(), unit) == not_started_.end()) {
        not_started_.push_back(unit);
      }
      return false;
    }
    entry("success", fixed);
    timeutil::pause(REPAIR_SETTLE_SECONDS);
    return true;
  }

  void check_and_fix(const Row& row) {
    if (!check(row.check, row.label, row.passed)) {
      fix(row.fix, row.attempt, row.fixed, row.failed, row.unit);
    }
  }

  // One is-active for every unit; a unit whose line is not exactly "active" is restarted. The
  // command ends well whatever the units' states (is-active exits non-zero as soon as one unit is
  // not active, which would hide exactly the units to restart): only a failed SSH call skips this.
  void openvpn_units() {
    const std::vector<std::string> units = node_openvpn_units(db_, node_.id);
    std::string command = "systemctl is-active";
    for (const std::string& unit : units) command += " " + proc::shell_quote(unit);
    command += " || true";
    SshResult r = remote(command, REPAIR_UNITS_TIMEOUT);
    if (!r.success) return;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (std::size_t i = 0; i < units.size(); ++i) {
      const std::string& unit = units[i];
      if (i < lines.size() && pytext::strip(lines[i]) == "active") {
        entry("success", "Service " + unit + " active.");
      } else {
        fix("systemctl restart " + proc::shell_quote(unit), "Restarting " + unit + "...",
            unit + " restarted.", "Failed " + unit, unit);
      }
    }
  }

  db::Database& db_;
  core::Node node_;
  Json log_ = Json::array();
  bool reached_ = false;                  // a remote call of this run reached the node
  std::string refusal_;                   // the first failure of a call that did not
  bool refusal_timed_out_ = false;        // ... and it was a time limit
  std::vector<std::string> not_started_;  // units whose restart failed, in order, each once
};

}  // namespace

std::vector<std::string> node_openvpn_units(db::Database& db, int64_t node_id) {
  std::vector<std::string> units{openvpn::MAIN_SERVICE};
  db::UnitOfWork uow(db);
  for (int64_t port_id : core::port_servers().objects_on(uow, "node_" + std::to_string(node_id))) {
    std::optional<core::PortProtocol> port = core::port_protocols().get(uow, port_id);
    if (!port) continue;
    std::string unit = core::service_name(*port);
    if (std::find(units.begin(), units.end(), unit) == units.end()) units.push_back(unit);
  }
  return units;
}

RepairRun debug_and_fix_node(db::Database& db, core::Node node) {
  return Procedure(db, std::move(node)).run();
}

}  // namespace tarvo::provision
