#include "nodes/agent_port_command.hpp"

#include <chrono>
#include <optional>

#include "base/httpclient.hpp"
#include "core/settings.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/session_end.hpp"

namespace tarvo::nodes {
namespace {

using pyjson::Json;

std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// The port a changed service is sent: the node's own, or the settings' default for null or 0.
Json port_or_default(std::optional<int> port, const char* setting, int fallback) {
  if (port && *port != 0) return *port;
  const Json settings = core::load_settings();
  auto it = settings.find(setting);
  return it == settings.end() ? Json(fallback) : *it;
}

}  // namespace

std::string send_agent_port_command(const std::string& address, const std::string& command,
                                    const Json& port, double connect_timeout,
                                    double reply_timeout) {
  httpclient::Client once;
  httpclient::Request request;
  request.method = "POST";
  request.url = agent_url(address, "");
  request.set_json_text(pyjson::dumps(Json{{"command", command}, {"port", port}}));
  request.connect_timeout = millis(connect_timeout);
  request.read_timeout = millis(reply_timeout);
  request.deadline = millis(connect_timeout + reply_timeout);
  httpclient::Response response = once.send(request);
  if (response.answered()) return "";
  return response.error_text.empty() ? command + " got no answer" : response.error_text;
}

std::string send_port_changes(const core::Node& node, const PortChanges& changed,
                              const PortCommandLimits& limits) {
  const std::string& address = node.ip_address;
  // The agent restarts each daemon that takes a new port, which ends its sessions: their
  // counters are read once, before the first.
  if (changed.cisco || changed.openvpn || changed.wg1) {
    read_before_sessions_end("the port change on node " + node.name);
  }
  if (changed.cisco) {
    std::string failure = send_agent_port_command(
        address, "update_cisco_port", port_or_default(node.cisco_port, "cisco_default_port", 4443),
        limits.connect, limits.reply);
    if (!failure.empty()) return failure;
  }
  if (changed.openvpn) {
    std::string failure = send_agent_port_command(
        address, "update_openvpn_port", Json(node.openvpn_port), limits.connect, limits.reply);
    if (!failure.empty()) return failure;
  }
  if (changed.wg1) {
    return send_agent_port_command(address, "update_wg1_port",
                                   port_or_default(node.wg1_port, "wg1_default_port", 51821),
                                   limits.wg1_connect, limits.wg1_reply);
  }
  return "";
}

}  // namespace tarvo::nodes
