#include "web/router/outbound_list.hpp"

#include <string>

#include "router/apply.hpp"
#include "router/node_status.hpp"
#include "router/range_upkeep.hpp"
#include "router/views.hpp"
#include "web/router/replies.hpp"

namespace tarvo::web {

using pyjson::Json;

std::vector<core::RoutingNode> routing_nodes_newest_first(db::Database& db) {
  db::UnitOfWork uow(db);
  return core::routing_nodes().select(uow, "ORDER BY created_at DESC, id DESC");
}

Json routing_node_cards_context(const std::vector<core::RoutingNode>& nodes) {
  Json cards = Json::array();
  for (const core::RoutingNode& node : nodes) {
    Json card = router::routing_node_dict(node);
    card["created_at"] =
        node.created_at ? Json(timeutil::strftime(*node.created_at, "%Y-%m-%d %H:%M")) : Json();
    card["status"] = router::routing_node_status_get(node.tag);
    cards.push_back(std::move(card));
  }
  const bool any = !cards.empty();
  return Json{{"nodes", std::move(cards)}, {"has_nodes", any}};
}

http::Response routing_target_deleted(db::Database& db, const std::string& target) {
  router::routing_clear_target_references(db, target);
  router::routing_apply_and_reload(db);
  return http::Response::json(Json{{"success", true}});
}

http::Response api_routing_nodes_list(http::Request& request, const Panel& panel) {
  const std::vector<core::RoutingNode> nodes = routing_nodes_newest_first(panel.db());
  Json views = Json::array();
  for (const core::RoutingNode& node : nodes) views.push_back(router::routing_node_dict(node));
  std::string html =
      panel.render_fragment(request, ROUTING_NODE_CARD_TEMPLATE, routing_node_cards_context(nodes));
  return http::Response::json(
      Json{{"success", true}, {"html", std::move(html)}, {"nodes", std::move(views)}});
}

http::Response api_routing_nodes_toggle(http::Request& request, const Panel& panel) {
  const int64_t id = request.view_args.int_arg("node_id");
  bool now_active = false;
  {
    db::UnitOfWork uow(panel.db());
    uow.begin_write();
    std::optional<core::RoutingNode> node = core::routing_nodes().get(uow, id);
    if (!node) return routing_not_found(ROUTING_OUTBOUND_NOT_FOUND);
    node->is_active = !node->is_active.value_or(false);
    core::routing_nodes().update(uow, *node);
    uow.commit();
    now_active = *node->is_active;
  }
  auto [ok, error] = router::routing_apply_and_reload(panel.db());
  if (!ok) {
    return routing_refusal("Applied locally but sing-box rejected it: " + error.value_or(""));
  }
  return http::Response::json(Json{{"success", true}, {"is_active", now_active}});
}

http::Response api_routing_nodes_delete(http::Request& request, const Panel& panel) {
  const int64_t id = request.view_args.int_arg("node_id");
  std::string tag;
  {
    db::UnitOfWork uow(panel.db());
    uow.begin_write();
    std::optional<core::RoutingNode> node = core::routing_nodes().get(uow, id);
    if (!node) return routing_not_found(ROUTING_OUTBOUND_NOT_FOUND);
    tag = node->tag;
    core::routing_nodes().remove(uow, id);
    uow.commit();
  }
  return routing_target_deleted(panel.db(), tag);
}

}  // namespace tarvo::web
