#include "router/relays/haproxy_config.hpp"

#include <optional>
#include <vector>

#include "base/line_field.hpp"
#include "core/model/servers.hpp"

namespace tarvo::router {

const char* const ROUTING_RELAY_HAPROXY_HEADER =
    "global\n"
    "    maxconn 4096\n"
    "\n"
    "defaults\n"
    "    mode tcp\n"
    "    timeout connect 5s\n"
    "    timeout client 1h\n"
    "    timeout server 1h\n";

std::string routing_relay_panel_haproxy_config(db::UnitOfWork& uow) {
  std::string text = ROUTING_RELAY_HAPROXY_HEADER;
  for (const core::RoutingRelayTunnel& tunnel :
       core::routing_relay_tunnels().select(uow, "WHERE bridge_port IS NOT NULL")) {
    std::optional<core::SingboxInbound> inbound =
        core::singbox_inbounds().get(uow, tunnel.singbox_inbound_id);
    if (!inbound) continue;
    text += "\nlisten relay_tunnel_" + std::to_string(tunnel.id) + "\n";
    text += "    bind 0.0.0.0:" + std::to_string(*tunnel.bridge_port) + " accept-proxy\n";
    text += "    source 0.0.0.0 usesrc clientip\n";
    text += "    server target 127.0.0.1:" + std::to_string(inbound->listen_port) + "\n";
  }
  return text;
}

std::string routing_relay_side_haproxy_config(db::UnitOfWork& uow, const core::RoutingRelay& relay,
                                              const std::string& panel_host) {
  line_text::require_on_line("the main server", "address", panel_host,
                             line_text::SERVER_CONFIGURATION);
  std::string text = ROUTING_RELAY_HAPROXY_HEADER;
  for (const core::RoutingRelayTunnel& tunnel : core::routing_relay_tunnels().select(
           uow, "WHERE relay_id = :relay AND bridge_port IS NOT NULL", {{"relay", relay.id}})) {
    text += "\nlisten relay_forward_" + std::to_string(tunnel.id) + "\n";
    text += "    bind *:" + std::to_string(tunnel.public_port) + "\n";
    text += "    server target " + panel_host + ":" + std::to_string(*tunnel.bridge_port) +
            " send-proxy\n";
  }
  return text;
}

}  // namespace tarvo::router
