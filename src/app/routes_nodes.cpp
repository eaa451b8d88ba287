#include "app/route_tables.hpp"
#include "nodes/node_report.hpp"

namespace tarvo::app {

void register_node_routes(RouteRegistry& routes, web::Panel& panel) {
  db::Database& db = panel.db();
  // The view tests the session itself, so a sub-admin reaches the nodes it may use.
  routes.route("/debug_node_status/<int:node_id>", {"GET"}, "debug_node_status",
               [&db](http::Request& r) { return nodes::debug_node_status(r, db); });
}

}  // namespace tarvo::app
