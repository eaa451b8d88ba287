#include "app/route_tables.hpp"
#include "web/api_key_routes.hpp"
#include "web/reply_hooks.hpp"

namespace tarvo::app {

void register_api_v1_routes(RouteRegistry& routes, web::Panel&) {
  routes.route("/api/v1/status", {"GET"}, "api_get_panel_status", web::api_get_panel_status);
  routes.router().set_nonblocking("api_get_panel_status", http::always_nonblocking);
  routes.route("/api/v1/apikeys", {"POST"}, "create_api_key", web::create_api_key);
  routes.route("/api/v1/apikeys", {"GET"}, "list_api_keys", web::list_api_keys);
  routes.route("/api/v1/apikeys/<int:key_id>", {"DELETE"}, "revoke_api_key", web::revoke_api_key);
}

}  // namespace tarvo::app
