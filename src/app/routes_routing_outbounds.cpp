/*
 * Registers nothing: an empty body that ignores both arguments.
 */
#include "app/routes_routing.hpp"

namespace tarvo::app {

void register_routing_outbound_routes(RouteRegistry&, web::Panel&) {}

}  // namespace tarvo::app
