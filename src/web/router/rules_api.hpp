#pragma once
// The router's ordered routing rules (api/routing/rules/, behind main_admin_required): the list
// with its cards and the Iran default, adding a rule at the end, deleting one. Every change is
// committed, then the router configuration is applied; a refused apply undoes an addition and
// passes unseen after a deletion.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

inline constexpr const char* ROUTING_RULE_CARD_TEMPLATE = "router/_rule_card.html";

// GET rules/list: success, html (the rule cards), rules, iran_default.
http::Response api_routing_rules_list(http::Request& request, const Panel& panel);
// POST rules/add: form fields type, value, target.
http::Response api_routing_rules_add(http::Request& request, db::Database& db);
// POST rules/<int:rule_id>/delete.
http::Response api_routing_rules_delete(http::Request& request, db::Database& db);
}  // namespace tarvo::web
