#pragma once
// The router page's relay tunnels: the addition (stored with the lowest free bridge port, then
// the panel side rebuilt and the relay side deployed, each outcome kept on the tunnel and its
// relay), the deletion and the reachability test of the tunnel's public port on its relay.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/router/relay_records.hpp"

namespace tarvo::web {

// POST api/routing/relay-tunnels/add (form relay_id, singbox_inbound_id, public_port): every
// reply has status 200.
http::Response api_routing_relay_tunnels_add(http::Request& request, const RoutingRelayServices& s);
// POST api/routing/relay-tunnels/<tunnel_id>/delete.
http::Response api_routing_relay_tunnels_delete(http::Request& request,
                                                const RoutingRelayServices& s);
// POST api/routing/relay-tunnels/<tunnel_id>/test.
http::Response api_routing_relay_tunnels_test(http::Request& request,
                                              const RoutingRelayServices& s);

}  // namespace tarvo::web
