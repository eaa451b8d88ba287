#pragma once
// Constants of the main server's router shared with the rest of the panel.
#include <set>

#include "protocols/singbox/singbox_paths.hpp"

namespace tarvo::router {

// Ports whose firewall rules the port-rule cleaner never touches: the router's
// transparent-proxy inbound.
inline const std::set<int> ROUTING_RESERVED_PORTS = {singbox::ROUTING_TPROXY_PORT};

}  // namespace tarvo::router
