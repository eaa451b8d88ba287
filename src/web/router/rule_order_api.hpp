#pragma once
// The order and the targets of the router's rules (api/routing/rules/, behind
// main_admin_required): a new order of the whole list, a new target of one rule, and the Iran
// default target kept in the settings. Each change is stored first, then the router
// configuration is applied; a refused apply is reported after a reorder (the order stays) and
// undone after a target change.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST rules/reorder: a JSON body {"order": [rule id, ...]}, first rule first. A body that is
// not a JSON object, and an order that is not an array, count as an empty order.
http::Response api_routing_rules_reorder(http::Request& request, db::Database& db);
// POST rules/<int:rule_id>/set_target: form field target.
http::Response api_routing_rules_set_target(http::Request& request, db::Database& db);
// POST rules/iran_default/set_target: form field target.
http::Response api_routing_rules_iran_default_set_target(http::Request& request, db::Database& db);

}  // namespace tarvo::web
