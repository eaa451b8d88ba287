#pragma once
// The panel's views as the web application mounts them, for benchmarks that send requests
// through the route table and the session guard: a router with the session hooks, the real
// templates and static folder, and the Cookie header of a signed-in main admin's session. The
// benchmark adds its routes to `router`.
#include <string>

#include "db/database.hpp"
#include "http/app.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/session.hpp"
#include "http/templates.hpp"
#include "web/request/panel.hpp"

namespace tarvo::bench {

struct PanelRoutes {
  http::Router router;
  http::App app{router};
  http::Sessions sessions;
  http::Templates templates{std::string(TARVO_SOURCE_DIR) + "/templates"};
  web::Panel panel;
  std::string cookie;

  PanelRoutes(db::Database& database, const std::string& secret)
      : sessions(secret),
        panel(database, sessions, templates, std::string(TARVO_SOURCE_DIR) + "/static") {
    sessions.install(app);
    http::Request seed;
    http::session(seed).set("logged_in", true);
    http::session(seed).set("user_role", "main_admin");
    http::Response seeded;
    sessions.save(seed, seeded);
    std::string set_cookie = seeded.headers.value("Set-Cookie");
    cookie = set_cookie.substr(0, set_cookie.find(';'));
  }
};

}  // namespace tarvo::bench
