#pragma once
// How the route tables put their rules on the router: direct rules at the site root, and panel
// rules under the custom admin path that is in force when the process starts. Every rule answers
// JSON (http::Rule::answers_json) but those of the pages, files and redirects named here.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/router.hpp"

namespace tarvo::app {

// Handlers of views that take the database alone (on_db(web::get_nodes)), or the database and
// the node session too.
using DatabaseView = http::Response (*)(http::Request&, db::Database&);
using NodesView = http::Response (*)(http::Request&, db::Database&, httpclient::Client&);
inline auto database_views(db::Database& db) {
  return [&db](DatabaseView view) -> http::Handler {
    return [&db, view](http::Request& r) { return view(r, db); };
  };
}
inline auto node_views(db::Database& db, httpclient::Client& nodes) {
  return [&db, &nodes](NodesView view) -> http::Handler {
    return [&db, &nodes, view](http::Request& r) { return view(r, db, nodes); };
  };
}

class RouteRegistry {
 public:
  explicit RouteRegistry(http::Router& router);

  // A rule at the root with strict trailing slashes; no methods means GET.
  void route(std::string rule, std::vector<std::string> methods, std::string endpoint,
             http::Handler view, http::Guard guard = {});
  // A rule below the admin path prefix read from the settings now, with a lenient trailing
  // slash ("login" -> /login or /<prefix>/login; "" -> / or /<prefix>).
  void panel_route(std::string_view subpath, std::vector<std::string> methods, std::string endpoint,
                   http::Handler view, http::Guard guard = {});
  // The same for a whole rule (a body limit of its own, say): its path is made from `subpath`.
  void panel_route(std::string_view subpath, http::Rule rule);
  // A whole rule as it stands (its path, methods and slashes its own).
  void add(http::Rule rule);

  // Whether the endpoint's answers are a page, a file or a redirect, not JSON.
  static bool is_page_endpoint(std::string_view endpoint);
  // Every endpoint named as a page, a file or a redirect.
  static std::span<const std::string_view> page_endpoints();

  http::Router& router() { return router_; }

 private:
  http::Router& router_;
};

}  // namespace tarvo::app
