#include "web/router/rules_api.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/router.hpp"
#include "core/rules/rows.hpp"
#include "db/model.hpp"
#include "router/apply.hpp"
#include "router/constants.hpp"
#include "router/targets.hpp"
#include "router/views.hpp"
#include "web/router/replies.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr const char* kRuleNotFound = "Rule not found.";

// The category label of a geosite slug, or nothing when neither table holds it.
std::optional<std::string> geosite_label(const std::string& slug) {
  using Categories = std::span<const router::GeositeCategory>;
  for (Categories table : {Categories(router::ROUTING_GEOSITE_CATEGORIES),
                           Categories(router::ROUTING_GEOSITE_GAME_CATEGORIES)}) {
    for (const auto& [known, label] : table)
      if (slug == known) return std::string(label);
  }
  return std::nullopt;
}

const char* type_label(const std::string& type) {
  if (type == "geosite") return "Site category";
  if (type == "domain_suffix") return "Domain suffix";
  if (type == "ip_cidr") return "Address range";
  return "Rule";
}

std::vector<core::RoutingRule> rules_in_order(db::Database& db) {
  db::UnitOfWork uow(db);
  return core::routing_rules().select(uow, "ORDER BY sort_order ASC, id ASC");
}

Json iran_default_json(const router::IranDefault& iran) {
  return {{"target", iran.target}, {"effective_target", iran.effective_target}};
}

// The cards' context: each rule's view with what the card shows besides (its type and
// category labels, whether its target is valid now, its place in the list), and the Iran
// default.
Json card_context(db::Database& db, const std::vector<core::RoutingRule>& rules,
                  const router::IranDefault& iran) {
  const router::TargetSet valid = router::routing_valid_targets(db);
  Json cards = Json::array();
  for (size_t i = 0; i < rules.size(); ++i) {
    Json card = router::routing_rule_dict(rules[i]);
    card["type_label"] = type_label(rules[i].type);
    card["value_label"] = rules[i].type == "geosite"
                              ? geosite_label(rules[i].value).value_or(rules[i].value)
                              : rules[i].value;
    card["target_valid"] = valid.contains(rules[i].target);
    card["position"] = i + 1;
    card["first"] = i == 0;
    card["last"] = i + 1 == rules.size();
    cards.push_back(std::move(card));
  }
  Json iran_card = iran_default_json(iran);
  iran_card["falls_back"] = iran.target != iran.effective_target;
  return {{"rules", std::move(cards)}, {"iran_default", std::move(iran_card)}};
}

}  // namespace

http::Response api_routing_rules_list(http::Request& request, const Panel& panel) {
  db::Database& db = panel.db();
  const std::vector<core::RoutingRule> rules = rules_in_order(db);
  const router::IranDefault iran = router::routing_iran_default_dict(db);
  Json views = Json::array();
  for (const core::RoutingRule& rule : rules) views.push_back(router::routing_rule_dict(rule));
  Json reply = {{"success", true},
                {"html", panel.render_fragment(request, ROUTING_RULE_CARD_TEMPLATE,
                                               card_context(db, rules, iran))},
                {"rules", std::move(views)},
                {"iran_default", iran_default_json(iran)}};
  return http::Response::json(reply);
}

http::Response api_routing_rules_add(http::Request& request, db::Database& db) {
  const std::string type = routing_form_field(request, "type");
  const std::string value = routing_form_field(request, "value");
  const std::string target = routing_form_field(request, "target");
  if ((type != "domain_suffix" && type != "ip_cidr" && type != "geosite") || value.empty() ||
      target.empty()) {
    return routing_refusal("All fields are required.");
  }
  if (type == "geosite" && !geosite_label(value)) {
    return routing_refusal("Unknown geosite category.");
  }
  if (auto refused = refuse_unknown_target(db, target)) return *refused;

  core::RoutingRule rule;
  rule.type = type;
  rule.value = value;
  rule.target = target;
  // Every column by its rule, as the restore takes it.
  if (auto refused = rules::row_refusal(core::routing_rules(), rule)) {
    return routing_refusal(refused->message);
  }
  {
    db::UnitOfWork uow(db);
    uow.begin_write();
    std::vector<db::Row> top = db::query(uow, "SELECT MAX(sort_order) AS top FROM routing_rule");
    rule.sort_order =
        static_cast<int>(top.empty() ? 0 : top.front().integer("top").value_or(0)) + 1;
    core::routing_rules().insert(uow, rule);
    uow.commit();
  }
  auto [ok, error] = router::routing_apply_and_reload(db);
  if (!ok) {
    db::UnitOfWork uow(db);
    core::routing_rules().remove(uow, rule.id);
    uow.commit();
    return routing_refusal("Rule rejected by sing-box: " + error.value_or(""));
  }
  return routing_success("Rule added.");
}

http::Response api_routing_rules_delete(http::Request& request, db::Database& db) {
  {
    db::UnitOfWork uow(db);
    uow.begin_write();
    const int64_t id = request.view_args.int_arg("rule_id");
    if (!core::routing_rules().get(uow, id)) return routing_not_found(kRuleNotFound);
    core::routing_rules().remove(uow, id);
    uow.commit();
  }
  router::routing_apply_and_reload(db);
  return routing_success();
}

}  // namespace tarvo::web
