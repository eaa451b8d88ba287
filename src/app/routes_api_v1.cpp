#include "app/route_tables.hpp"
#include "web/api_key_routes.hpp"
#include "web/api_users_read.hpp"
#include "web/guards.hpp"
#include "web/reply_hooks.hpp"
#include "web/selectable_servers_api.hpp"

namespace tarvo::app {

void register_api_v1_routes(RouteRegistry& routes, web::Panel& panel) {
  routes.route("/api/v1/status", {"GET"}, "api_get_panel_status", web::api_get_panel_status);
  routes.router().set_nonblocking("api_get_panel_status", http::always_nonblocking);
  routes.route("/api/v1/apikeys", {"POST"}, "create_api_key", web::create_api_key);
  routes.route("/api/v1/apikeys", {"GET"}, "list_api_keys", web::list_api_keys);
  routes.route("/api/v1/apikeys/<int:key_id>", {"DELETE"}, "revoke_api_key", web::revoke_api_key);

  // The server keys of sub-admin permissions, for API clients.
  db::Database& db = panel.db();
  routes.route(
      "/api/v1/public/all_selectable_servers", {"GET"}, "api_get_all_selectable_servers",
      [&db](http::Request& r) { return web::api_get_all_selectable_servers(r, db); },
      web::api_key_required(db));

  // Users read side: the fixed paths, ahead of any rule of /api/v1/users/<username>.
  routes.route(
      "/api/v1/users/list_all", {"GET"}, "api_get_all_users_details",
      [&db](http::Request& r) { return web::api_get_all_users_details(r, db); },
      web::api_key_required(db));
  routes.route(
      "/api/v1/users/stats", {"GET"}, "api_get_users_stats",
      [&db](http::Request& r) { return web::api_get_users_stats(r, db); },
      web::api_key_required(db));
}

}  // namespace tarvo::app
