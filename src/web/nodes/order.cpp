#include "web/nodes/order.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "db/error_text.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

const Json& order_of(const Json& body) {
  static const Json empty = Json::array();
  if (!body.is_object()) throw std::runtime_error("the request body is not a JSON object");
  auto it = body.find("order");
  if (it == body.end()) return empty;
  if (!it->is_array()) throw std::runtime_error("'order' is not a list of node ids");
  return *it;
}

}  // namespace

http::Response update_node_order(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  try {
    const Json& order = order_of(request.json());
    for (std::size_t position = 0; position < order.size(); ++position) {
      std::optional<int64_t> node_id = pytext::int_of(order[position]);
      if (!node_id) {
        log::warning("Invalid node_id {} received in update_node_order",
                     log::shown(pytext::str(order[position])));
        continue;
      }
      std::optional<core::Node> node = core::nodes().get(uow, *node_id);
      if (!node) continue;
      const core::Node before = *node;
      node->display_order = static_cast<int>(position);
      core::nodes().update_changed(uow, *node, before);
    }
    uow.commit();
    return http::Response::json(
        {{"success", true}, {"message", "Node order updated successfully!"}});
  } catch (const std::exception& e) {
    uow.rollback();
    log::error("Error updating node order: {}", e.what());
    return http::Response::json(
        {{"success", false},
         {"message", std::string("An error occurred: ") + db::shown_error_text(e)}},
        500);
  }
}

}  // namespace tarvo::web
