#include "app/route_tables.hpp"
#include "web/db_maintenance_views.hpp"
#include "web/guards.hpp"

namespace tarvo::app {

void register_db_maintenance_routes(RouteRegistry& routes, db::Database& db) {
  routes.route("/api/v1/system/migrate_db", {"POST"}, "trigger_db_migration",
               web::trigger_db_migration, web::main_admin_required());
  routes.route("/api/v1/system/migrate_status", {"GET"}, "get_db_migration_status",
               web::get_db_migration_status, web::main_admin_required());
  routes.route(
      "/api/v1/system/cleanup_db", {"GET", "POST"}, "api_cleanup_db",
      [&db](http::Request& r) { return web::api_cleanup_db(r, db); }, web::main_admin_required());
  routes.route(
      "/fix_db_now", {"GET"}, "fix_db_now",
      [&db](http::Request& r) { return web::fix_db_now(r, db); }, web::main_admin_required());
}

}  // namespace tarvo::app
