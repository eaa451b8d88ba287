#include "web/router/pages_apply.hpp"

#include <string>

#include "router/apply.hpp"

namespace tarvo::web {

http::Response api_routing_apply(http::Request&, db::Database& db) {
  const auto [ok, error] = router::routing_apply_and_reload(db, /*force_reload=*/true);
  if (!ok) {
    const std::string message = error && !error->empty() ? *error : "Apply failed.";
    return http::Response::json({{"success", false}, {"message", message}});
  }
  return http::Response::json({{"success", true}, {"message", "Routing configuration applied."}});
}

}  // namespace tarvo::web
