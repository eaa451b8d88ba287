// The request layer's routes: the panel's front door (the site root, the panel root under
// the admin path, sign-in and sign-out) and the panel's status for REST API clients.
#include "app/route_tables.hpp"
#include "web/request/entry.hpp"
#include "web/request/reply_hooks.hpp"
#include "web/users/list/pages.hpp"
#include "web/users/toggle.hpp"

namespace tarvo::app {

void register_request_routes(RouteRegistry& routes, web::Panel& panel,
                             const web::MainAdminCredentials& admin, web::SignInChecks& sign_in) {
  const web::Panel& p = panel;

  // The site root, the panel root under the admin path, sign-in and sign-out.
  routes.route("/", {"GET"}, "index_root",
               [&p](http::Request& r) { return web::index_root(r, p); });
  routes.panel_route("", {"GET"}, "index_with_path",
                     [&p](http::Request& r) { return web::index_with_path(r, p); });
  routes.panel_route("login", {"GET", "POST"}, "login", [&p, &admin, &sign_in](http::Request& r) {
    return web::login(r, p, admin, sign_in);
  });
  routes.router().set_nonblocking("login", web::login_nonblocking);
  routes.route("/logout", {"GET"}, "logout", web::logout);

  // The user lists' fixed markup as scripts the browser keeps; fixed texts, for anyone.
  routes.route("/kept/<path:file>", {"GET"}, "kept_markup", [&p](http::Request& r) {
    return web::kept_markup_script(r, p, r.view_args["file"]);
  });

  // The panel's status for REST API clients, answered on the socket thread.
  routes.route("/api/v1/status", {"GET"}, "api_get_panel_status", web::api_get_panel_status);
  routes.router().set_nonblocking("api_get_panel_status", http::always_nonblocking);
}

}  // namespace tarvo::app
