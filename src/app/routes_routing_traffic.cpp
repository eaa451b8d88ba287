/*
 * Registers nothing: an empty body, with both arguments left alone.
 */
#include "app/routes_routing.hpp"

namespace tarvo::app {

void register_routing_traffic_routes(RouteRegistry&, web::Panel&) {}

}  // namespace tarvo::app
