#include "web/instances/selectable_servers_api.hpp"

#include <exception>
#include <string>

#include "base/log.hpp"
#include "subscription/selectable_servers.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

http::Response api_get_all_selectable_servers(http::Request& request, db::Database& db) {
  if (api_identity(request).user_role != "main_admin") {
    return http::Response::json(
        {{"success", false}, {"message", "Permission denied: Main admin API key required."}}, 403);
  }
  try {
    db::UnitOfWork uow(db);
    return http::Response::json(
        {{"success", true}, {"servers", subscription::get_all_selectable_servers(uow)}});
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         std::string("API Error in get_all_selectable_servers: ") + e.what(), e);
    return http::Response::json(
        {{"success", false}, {"message", "An internal server error occurred."}}, 500);
  }
}

}  // namespace tarvo::web
