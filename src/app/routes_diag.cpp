#include "app/route_tables.hpp"
#include "web/diag_views.hpp"
#include "web/guards.hpp"

namespace tarvo::app {

void register_diag_routes(RouteRegistry& routes, db::Database& db) {
  // At the root whatever the admin path; the main admin alone.
  auto on_db = [&db](http::Response (*view)(http::Request&, db::Database&)) {
    return [&db, view](http::Request& r) { return view(r, db); };
  };
  routes.route("/admin/diag/snapshot", {"GET"}, "admin_diag_snapshot_v2",
               on_db(web::admin_diag_snapshot), web::main_admin_required());
  routes.route("/admin/diag/history", {"GET"}, "admin_diag_history_v2",
               on_db(web::admin_diag_history), web::main_admin_required());
  routes.route("/admin/diag/history/<int:snap_id>", {"GET"}, "admin_diag_history_one_v2",
               on_db(web::admin_diag_history_one), web::main_admin_required());
  routes.route("/admin/diag/clear", {"POST"}, "admin_diag_clear_v2", on_db(web::admin_diag_clear),
               web::main_admin_required());
  routes.route("/admin/diag/logs", {"GET"}, "admin_diag_logs_v2", web::admin_diag_logs,
               web::main_admin_required());
  routes.route("/admin/diag/download_log", {"GET"}, "admin_diag_download_log",
               web::admin_diag_download_log, web::main_admin_required());
  routes.route("/admin/diag/download_snapshot/<int:snap_id>", {"GET"},
               "admin_diag_download_snapshot", on_db(web::admin_diag_download_snapshot),
               web::main_admin_required());
  routes.route("/admin/diag/set_interval", {"POST"}, "admin_diag_set_interval",
               web::admin_diag_set_interval, web::main_admin_required());
  routes.route("/admin/diag/get_interval", {"GET"}, "admin_diag_get_interval",
               web::admin_diag_get_interval, web::main_admin_required());
  routes.route("/admin/diag/ui2", {"GET"}, "admin_diag_ui2_v2", web::admin_diag_ui2,
               web::main_admin_required());
}

}  // namespace tarvo::app
