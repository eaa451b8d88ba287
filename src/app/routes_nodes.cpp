#include "app/route_tables.hpp"
#include "core/user_log.hpp"
#include "nodes/node_report.hpp"
#include "web/guards.hpp"

namespace tarvo::app {

void register_node_routes(RouteRegistry& routes, web::Panel& panel) {
  db::Database& db = panel.db();
  // The view tests the session itself, so a sub-admin reaches the nodes it may use.
  routes.route("/debug_node_status/<int:node_id>", {"GET"}, "debug_node_status",
               [&db](http::Request& r) { return nodes::debug_node_status(r, db); });

  // Diagnostics; the view answers its own 403 to anybody but the main admin.
  routes.route("/debug_user_logs", {"GET"}, "debug_user_logs", [&db](http::Request& r) {
    core::RequestSession who = web::audit_session(r);
    core::JsonReply reply = core::debug_user_logs(db, &who);
    return http::Response::json(reply.body, reply.status);
  });
}

}  // namespace tarvo::app
