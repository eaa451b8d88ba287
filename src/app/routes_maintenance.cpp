#include "app/route_tables.hpp"
#include "web/cluster_migration_routes.hpp"
#include "web/guards.hpp"
#include "web/self_update_routes.hpp"

namespace tarvo::app {

void register_maintenance_routes(RouteRegistry& routes, db::Database& db,
                                 httpclient::Client& agents) {
  routes.route("/check_for_updates", {"GET"}, "check_for_updates_route",
               web::check_for_updates_route, web::main_admin_required());
  routes.route("/trigger_update", {"POST"}, "trigger_update", web::trigger_update,
               web::main_admin_required());
  routes.route("/update_status", {"GET"}, "update_status", web::update_status,
               web::main_admin_required());
  routes.route(
      "/api/v1/tools/start_migration_v2", {"POST"}, "start_migration_v2",
      [&db, &agents](http::Request& request) {
        return web::start_migration_v2(request, db, agents);
      },
      web::main_admin_required());
  routes.route("/api/v1/tools/migration_status", {"GET"}, "get_migration_status",
               web::get_migration_status, web::main_admin_required());
}

}  // namespace tarvo::app
