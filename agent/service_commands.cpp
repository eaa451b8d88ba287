#include "agent/service_commands.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/command_reply.hpp"
#include "agent/wg_conf.hpp"
#include "agent/wg_user_peers.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "protocols/wireguard/peer_ends.hpp"

namespace tarvo::agent {
namespace {

using pyjson::Json;

constexpr size_t MAX_UNIT_LENGTH = 256;

std::string unit_field(const Json& command) {
  auto it = command.find("unit");
  if (it == command.end() || !it->is_string() ||
      !service_unit_ok(it->get_ref<const std::string&>())) {
    fail("Invalid unit name");
  }
  return it->get<std::string>();
}

Json service_control(const Json& command) {
  const std::string unit = unit_field(command);
  auto it = command.find("action");
  const std::string action = it != command.end() && it->is_string() ? it->get<std::string>() : "";
  if (action != "start" && action != "stop" && action != "restart") fail("Invalid action");
  proc::Result result;
  auto control = [&] {
    result = proc::run({"systemctl", action, unit}, {.timeout = SERVICE_CONTROL_TIMEOUT});
    return result.ok();
  };
  // A WireGuard interface stopped or restarted ends its peers: what each moved is counted first.
  constexpr std::string_view kWgUnit = "wg-quick@";
  const std::string iface = unit.starts_with(kWgUnit) ? unit.substr(kWgUnit.size()) : "";
  if (action != "start" && wg_iface_ok(iface)) {
    wireguard::run_counting_wg_peers(iface, wg_peer_owners(iface), control,
                                     wireguard::WgPeerRead::running);
  } else {
    control();
  }
  const std::string message =
      fmt::format("systemctl {} {} {}", action, unit, result.ok() ? "done" : "failed");
  return {{"success", result.ok()}, {"message", message}, {"details", failure_reason(result)}};
}

Json service_logs(const Json& command) {
  const std::string unit = unit_field(command);
  auto it = command.find("lines");
  if (it == command.end() || !it->is_number_integer()) fail("\"lines\" must be an integer");
  const int64_t lines =
      std::clamp<int64_t>(it->get<int64_t>(), SERVICE_LOG_MIN_LINES, SERVICE_LOG_MAX_LINES);
  proc::Result result =
      proc::run({"journalctl", "-u", unit, "-n", std::to_string(lines), "--no-pager"},
                {.timeout = SERVICE_LOGS_TIMEOUT});
  return {{"success", result.ok()},
          {"output", pytext::decode_replace(result.out)},
          {"message", result.ok() ? "" : fmt::format("journalctl -u {} failed", unit)},
          {"details", result.ok() ? "" : failure_reason(result)}};
}

}  // namespace

std::string failure_reason(const proc::Result& result) {
  if (!result.error.empty()) return result.error;
  std::string text = pytext::strip(result.err);
  if (text.empty()) text = pytext::strip(result.out);
  if (text.empty() && result.exit_code != 0) text = fmt::format("exit status {}", result.exit_code);
  return text;
}

void restart_unit_or_fail(const std::string& unit, double timeout) {
  proc::Result result = proc::run({"systemctl", "restart", unit}, {.timeout = timeout});
  if (!result.ok())
    fail(fmt::format("systemctl restart {} failed: {}", unit, failure_reason(result)));
}

bool service_unit_ok(std::string_view unit) {
  if (unit.empty() || unit.size() > MAX_UNIT_LENGTH || unit.front() == '-') return false;
  return std::all_of(unit.begin(), unit.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' ||
           c == '.' || c == '_' || c == ':' || c == '-';
  });
}

void add_service_commands(CommandRegistry& registry) {
  registry.add("service_control", service_control);
  registry.add("service_logs", service_logs);
}

}  // namespace tarvo::agent
