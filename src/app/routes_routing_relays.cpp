/*
 * Registers nothing: the body is empty and neither argument is touched.
 */
#include "app/routes_routing.hpp"

namespace tarvo::app {

void register_routing_relay_routes(RouteRegistry&, web::Panel&) {}

}  // namespace tarvo::app
