#include "app/routes_routing.hpp"

namespace tarvo::app {

void register_routing_routes(RouteRegistry& routes, web::Panel& panel,
                             const std::string& secret_key, http::socketio::Server* live) {
  register_routing_page_routes(routes, panel);
  register_routing_outbound_routes(routes, panel, live);
  register_routing_rule_routes(routes, panel);
  register_routing_mapping_routes(routes, panel);
  register_routing_traffic_routes(routes, panel);
  register_routing_relay_routes(routes, panel, secret_key);
}

}  // namespace tarvo::app
