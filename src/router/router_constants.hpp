#pragma once
// The router's fixed values that other areas of the panel rely on: its transparent-proxy inbound
// and the ports whose firewall rules nothing else may clear.
#include <set>

namespace tarvo::router {

// The router's transparent-proxy inbound listens on 127.0.0.1 at this port.
inline constexpr int ROUTING_TPROXY_PORT = 12770;

// Ports whose firewall rules the port-rule cleaner never touches.
inline const std::set<int> ROUTING_RESERVED_PORTS = {ROUTING_TPROXY_PORT};

}  // namespace tarvo::router
