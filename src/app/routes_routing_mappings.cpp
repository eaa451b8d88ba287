/*
 * Registers nothing: the body is empty and both arguments are ignored.
 */
#include "app/routes_routing.hpp"

namespace tarvo::app {

void register_routing_mapping_routes(RouteRegistry&, web::Panel&) {}

}  // namespace tarvo::app
