/*
 * Binds the system status, service control and configuration update URLs to their views, with the
 * main admin guard on each. Reads are GET and changes are POST. The views are passed as they are,
 * with no panel or database bound to them.
 */
#include "app/route_tables.hpp"
#include "web/daemon_config_refresh.hpp"
#include "web/guards.hpp"
#include "web/system_services.hpp"

namespace tarvo::app {

void register_system_routes(RouteRegistry& routes) {
  routes.route("/system_stats", {"GET"}, "system_stats", web::system_stats,
               web::main_admin_required());
  routes.route("/system_stats_history", {"GET"}, "system_stats_history", web::system_stats_history,
               web::main_admin_required());
  routes.route("/service_status", {"GET"}, "get_service_status", web::get_service_status,
               web::main_admin_required());
  // Both the service and the action come from the path, so the caller chooses them.
  routes.route("/service_control/<service_name>/<action>", {"POST"}, "service_control",
               web::service_control, web::main_admin_required());
  routes.route("/update_l2tp_config", {"POST"}, "update_l2tp_config", web::update_l2tp_config,
               web::main_admin_required());
  routes.route("/update_singbox_logrotate", {"POST"}, "update_singbox_logrotate",
               web::update_singbox_logrotate, web::main_admin_required());
}

}  // namespace tarvo::app
