/*
 * Registers two GET pages behind the main admin guard, through panel_route; the public
 * registration function adds no route.
 */
#include "app/routes_routing.hpp"
#include "web/guards.hpp"
#include "web/routing_pages.hpp"

namespace tarvo::app {

void register_routing_page_routes(RouteRegistry& routes, web::Panel& panel) {
  // The handlers keep this reference, so the panel must outlive the routes.
  const web::Panel& p = panel;
  routes.panel_route(
      "routing_management", {"GET"}, "routing_management",
      [&p](http::Request& r) { return web::routing_management(r, p); }, web::main_admin_required());
  routes.panel_route(
      "routing_traffic", {"GET"}, "routing_traffic_page",
      [&p](http::Request& r) { return web::routing_traffic_page(r, p); },
      web::main_admin_required());
}

void register_routing_public_routes(RouteRegistry&, web::Panel&) {}

}  // namespace tarvo::app
