#pragma once
// The router's pages and api/routing/ endpoints (panel rules behind main_admin_required), one
// registering function per area, and the public topology of the REST API.
#include <string>

#include "app/route_registry.hpp"
#include "http/socketio.hpp"
#include "web/panel.hpp"

namespace tarvo::app {

// In this order: the two pages and the forced apply with the topology; outbounds, their delay
// tests, the import and load balancers; rules, their order and targets; inbound and client
// range mappings; traffic; relays and relay tunnels. `secret_key`: the application's, from which
// the relay passwords' key is derived; `live`: the channel of the import's progress events (null:
// none).
void register_routing_routes(RouteRegistry& routes, web::Panel& panel,
                             const std::string& secret_key, http::socketio::Server* live = nullptr);

void register_routing_page_routes(RouteRegistry& routes, web::Panel& panel);
void register_routing_outbound_routes(RouteRegistry& routes, web::Panel& panel,
                                      http::socketio::Server* live);
void register_routing_rule_routes(RouteRegistry& routes, web::Panel& panel);
void register_routing_mapping_routes(RouteRegistry& routes, web::Panel& panel);
void register_routing_traffic_routes(RouteRegistry& routes, web::Panel& panel);
void register_routing_relay_routes(RouteRegistry& routes, web::Panel& panel,
                                   const std::string& secret_key);

// GET /api/v1/public/routing/topology (api_key_required, main-admin keys only).
void register_routing_public_routes(RouteRegistry& routes, web::Panel& panel);

}  // namespace tarvo::app
