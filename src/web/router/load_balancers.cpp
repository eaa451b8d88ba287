#include "web/router/load_balancers.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/pytext.hpp"
#include "core/model/router.hpp"
#include "core/rules/rows.hpp"
#include "db/error_text.hpp"
#include "router/apply.hpp"
#include "router/views.hpp"
#include "web/request/form_readings.hpp"
#include "web/router/outbound_list.hpp"
#include "web/router/replies.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

std::string quoted(const std::string& name) {
  return "\"" + name + "\"";
}

// The card of a load balancer: its view with created_at as "%Y-%m-%d %H:%M" and its members as
// [{tag}] for the template.
Json group_card(const core::RoutingGroup& group) {
  Json card = router::routing_group_dict(group);
  Json members = Json::array();
  for (const Json& tag : card["node_tags"]) members.push_back(Json{{"tag", pytext::str(tag)}});
  card["members"] = std::move(members);
  card["member_count"] = card["node_tags"].size();
  card["created_at"] =
      group.created_at ? Json(timeutil::strftime(*group.created_at, "%Y-%m-%d %H:%M")) : Json();
  return card;
}

}  // namespace

http::Response api_routing_groups_list(http::Request& request, const Panel& panel) {
  std::vector<core::RoutingGroup> groups;
  std::vector<core::RoutingNode> active;
  {
    db::UnitOfWork uow(panel.db());
    groups = core::routing_groups().select(uow, "ORDER BY created_at DESC, id DESC");
    active = core::routing_nodes().select(uow, "WHERE is_active = :a ORDER BY id", {{"a", true}});
  }
  Json views = Json::array();
  Json cards = Json::array();
  for (const core::RoutingGroup& group : groups) {
    views.push_back(router::routing_group_dict(group));
    cards.push_back(group_card(group));
  }
  Json available = Json::array();
  for (const core::RoutingNode& node : active) available.push_back(router::routing_node_dict(node));
  std::string html = panel.render_fragment(request, ROUTING_GROUP_CARD_TEMPLATE,
                                           Json{{"groups", cards}, {"has_groups", !cards.empty()}});
  return http::Response::json(Json{{"success", true},
                                   {"html", std::move(html)},
                                   {"groups", std::move(views)},
                                   {"available_nodes", std::move(available)}});
}

http::Response api_routing_groups_add(http::Request& request, const Panel& panel) {
  const std::string name = pytext::strip(form_text(request.form(), "name").value_or(""));
  const std::vector<const std::string*> tags = request.form().get_all("node_tags");
  if (name.empty() || tags.empty())
    return routing_refusal("Name and at least one outbound are required.");
  try {
    check_text_length("Load balancer name", name, ROUTING_GROUP_NAME_WIDTH);
  } catch (const std::invalid_argument& e) {
    return routing_refusal(db::shown_error_text(e));
  }
  core::RoutingGroup group;
  {
    db::UnitOfWork uow(panel.db());
    uow.begin_write();
    if (core::routing_groups().count(uow, "WHERE name = :n", {{"n", name}}) > 0)
      return routing_refusal("A load balancer named " + quoted(name) + " already exists.");
    group.name = name;
    group.node_tags_json = form_list_text(request.form(), "node_tags");
    // Every column by its rule, as the restore takes it.
    if (auto refused = rules::row_refusal(core::routing_groups(), group)) {
      return routing_refusal(refused->message);
    }
    core::routing_groups().insert(uow, group);
    uow.commit();
  }
  auto [ok, error] = router::routing_apply_and_reload(panel.db());
  if (!ok) {
    db::UnitOfWork uow(panel.db());
    uow.begin_write();
    core::routing_groups().remove(uow, group.id);
    uow.commit();
    return routing_refusal("Load balancer rejected by sing-box: " + error.value_or(""));
  }
  return http::Response::json(
      Json{{"success", true}, {"message", "Load balancer " + quoted(name) + " created."}});
}

http::Response api_routing_groups_delete(http::Request& request, const Panel& panel) {
  const int64_t id = request.view_args.int_arg("group_id");
  std::string name;
  {
    db::UnitOfWork uow(panel.db());
    uow.begin_write();
    std::optional<core::RoutingGroup> group = core::routing_groups().get(uow, id);
    if (!group) return routing_not_found("Load balancer not found.");
    name = group->name;
    core::routing_groups().remove(uow, id);
    uow.commit();
  }
  return routing_target_deleted(panel.db(), name);
}

}  // namespace tarvo::web
