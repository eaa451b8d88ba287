#include "app/route_tables.hpp"
#include "web/guards.hpp"
#include "web/panel_branding.hpp"

namespace tarvo::app {

void register_branding_routes(RouteRegistry& routes, const web::Panel& panel) {
  routes.route("/save_panel_branding", {"POST"}, "save_panel_branding", web::save_panel_branding,
               web::main_admin_required());
  const std::string static_folder = panel.static_folder();
  routes.route(
      "/reset_panel_logo", {"POST"}, "reset_panel_logo",
      [static_folder](http::Request&) { return web::reset_panel_logo(static_folder); },
      web::main_admin_required());
  routes.route("/panel_logo_asset", {"GET"}, "serve_panel_logo_asset",
               [&panel](http::Request& r) { return web::serve_panel_logo_asset(r, panel); });
}

}  // namespace tarvo::app
