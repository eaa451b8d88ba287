/*
 * Serves the statistics and lets the main admin query and drive systemd units through systemctl.
 * Status and control both turn a short service key into a unit through one mapping, so a key it
 * does not know never reaches a command. The status reply runs one blocking query per row and then
 * adds the configuration refreshes on offer. Control splits three ways: wireguard is started
 * detached, a panel stop or restart is delayed, and the rest is waited for and judged by its
 * result.
 */
#include "web/settings/system_services.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/panel_restart.hpp"
#include "maintenance/system_stats_history.hpp"
#include "nodes/session_end.hpp"
#include "nodes/ssh.hpp"
#include "protocols/l2tp_cisco/l2tp_ipsec_conf.hpp"
#include "protocols/l2tp_cisco/ocserv_port.hpp"
#include "protocols/singbox/logrotate.hpp"
#include "protocols/singbox/paths.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr const char* XL2TPD_CONF = "/etc/xl2tpd/xl2tpd.conf";
constexpr const char* WG1_CONF = "/etc/wireguard/wg1.conf";

// Uses the overload that reports through an error code, so a path that cannot be examined counts
// as not installed instead of throwing.
bool exists(const char* path) {
  std::error_code error;
  return std::filesystem::exists(paths::real(path), error);
}

std::string singbox_unit() {
  return std::string(singbox::SINGBOX_UNIT) + ".service";
}

// The unit of a service key; "" for anything else.
std::string unit_of(std::string_view key) {
  if (key == "openvpn") return OPENVPN_MAIN_UNIT;
  if (key == "panel") return core::PANEL_SERVICE;
  if (key == "cisco") return "ocserv.service";
  if (key == "l2tp") return "xl2tpd.service";
  if (key == "wireguard") return WG1_UNIT;
  if (key == "singbox") return singbox_unit();
  return "";
}

Json message_reply(bool success, const std::string& message) {
  return {{"success", success}, {"message", message}};
}

}  // namespace

http::Response system_stats(http::Request&) {
  return http::Response::json(*maintenance::system_stats_sampler().get_system_stats_fast());
}

http::Response system_stats_history(http::Request&) {
  return http::Response::json(maintenance::system_stats_history().reply());
}

http::Response get_service_status(http::Request&) {
  std::vector<std::pair<std::string, std::string>> rows = {{"openvpn", unit_of("openvpn")},
                                                           {"panel", unit_of("panel")}};
  if (exists(l2tp_cisco::OCSERV_CONF)) rows.emplace_back("cisco", unit_of("cisco"));
  // Kept in a variable because it decides both the status row and, further down, whether an L2TP
  // refresh is looked for.
  const bool l2tp_installed = exists(XL2TPD_CONF);
  if (l2tp_installed) rows.emplace_back("l2tp", unit_of("l2tp"));
  if (exists(WG1_CONF) || exists(wireguard::WG1_BASE))
    rows.emplace_back("wireguard", unit_of("wireguard"));
  if (exists(singbox::SINGBOX_BINARY_PATH)) rows.emplace_back("singbox", unit_of("singbox"));

  Json statuses = Json::object();
  for (const auto& [key, unit] : rows) {
    // The queries run one after another, so their limits add up: six rows that all time out hold
    // the reply for about 60 s (6 × 10).
    const std::vector<std::string> argv = {"systemctl", "is-active", unit};
    proc::Result result = proc::run(argv, {.timeout = SERVICE_STATUS_TIMEOUT});
    // The exit code is not tested here: `systemctl is-active` exits non-zero for a stopped or
    // failed unit yet still prints its state, which is the answer wanted. Just a query that never
    // started or ran out of time becomes "unknown".
    if (!result.started || result.timed_out) {
      const std::string why =
          result.started ? nodes::command_failure_text(argv, result, SERVICE_STATUS_TIMEOUT)
                         : result.error;
      log::error("Error checking status for {}: {}", log::shown(unit), why);
      statuses[key] = "unknown";
      continue;
    }
    // The command ends its output with a newline, so "active\n" has to be trimmed to "active"
    // before it can be compared.
    statuses[key] = pytext::strip(result.out);
  }
  Json updates = Json::object();
  if (l2tp_installed && l2tp_cisco::l2tp_ipsec_conf_is_outdated()) updates["l2tp"] = true;
  if (singbox::singbox_logrotate_is_outdated()) updates["singbox"] = true;
  return http::Response::json(
      {{"success", true}, {"statuses", std::move(statuses)}, {"updates_available", updates}});
}

http::Response service_control(http::Request& request) {
  const std::string key = request.view_args["service_name"];
  const std::string action = request.view_args["action"];
  const std::string unit = unit_of(key);
  // An unknown key gives an empty unit, and the action must be one of three words, so "reload" is
  // answered 400 before counters are read or a command is run.
  if (unit.empty() || (action != "start" && action != "stop" && action != "restart"))
    return http::Response::json(message_reply(false, "Invalid service or action."), 400);

  // A VPN daemon stopped or restarted ends its sessions: their counters are read first.
  if (action != "start" && key != "panel")
    nodes::read_before_sessions_end("the " + action + " of " + unit);
  if (key == "wireguard") {
    proc::Detached started = proc::start_detached({"systemctl", action, unit});
    // A negative pid means the command could not be launched. Its later outcome is not awaited,
    // hence a message that says "requested" and not that the action succeeded.
    if (started.pid < 0) return http::Response::json(message_reply(false, started.error), 500);
    return http::Response::json(
        message_reply(true, "Service '" + key + "' " + action + " requested."));
  }
  // Stopping the panel at once would end the service that still has to send this reply. A panel
  // start has no such problem and takes the ordinary path below.
  if (key == "panel" && action != "start") {
    core::delayed_panel_action(action);
    return http::Response::json(
        message_reply(true, "Panel service will " + action + " in a moment."));
  }
  // strongSwan goes first and its result is dropped, so the reply depends on the xl2tpd restart
  // alone. Both are waited for: at worst 120 s and then 30 s.
  if (key == "l2tp" && action == "restart") {
    (void)proc::run({"systemctl", "restart", "strongswan-starter"},
                    {.timeout = SERVICE_RESTART_TIMEOUT});
  }
  const std::vector<std::string> argv = {"systemctl", action, unit};
  proc::Result result = proc::run(argv, {.timeout = SERVICE_CONTROL_TIMEOUT});
  if (!result.ok()) {
    return http::Response::json(
        message_reply(false, nodes::command_failure_text(argv, result, SERVICE_CONTROL_TIMEOUT)),
        500);
  }
  return http::Response::json(
      message_reply(true, "Service '" + key + "' " + action + "ed successfully."));
}

}  // namespace tarvo::web
