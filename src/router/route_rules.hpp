#pragma once
// The router's destination rules: the stored rules (a geosite category, domain suffixes or IP
// networks, each to a target) as sing-box route rules with the rule-set entries they point at,
// then the rules that send Iranian domains and addresses to the Iran default target. A rule-set
// entry exists only while its file does; the files themselves are downloaded elsewhere.
#include <optional>
#include <string>

#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "router/targets.hpp"

namespace tarvo::router {

struct RouteRules {
  pyjson::Json rules = pyjson::Json::array();     // {matcher, action "route", outbound}
  pyjson::Json rule_set = pyjson::Json::array();  // {tag, type "local", format "binary", path}
};

// The stored rules by sort_order then id, each whose target `valid` holds giving at most one
// rule: "geosite" {rule_set "geosite-<slug>"} while the category's file exists (its entry added
// once per slug), "domain_suffix" and "ip_cidr" the value's comma-separated items, trimmed, empty
// ones dropped, as written. Rows of other types, or with no item, are skipped. The Iran entries
// follow the category entries and the Iran rules follow every stored rule. Without `valid` the
// set is routing_buildable_targets. Only database errors are thrown.
RouteRules routing_build_route_rules(db::Database& db, const std::optional<TargetSet>& valid = {});

// The entry of a category of the two category tables whose file
// ROUTING_GEOSITE_CATEGORY_DIR/geosite-<slug>.srs exists; nothing for a missing file or for a
// slug the tables do not hold (no path is formed from it).
std::optional<pyjson::Json> routing_geosite_rule_set_entry(const std::string& slug);

// "geoip-ir" then "geosite-ir", each while its file exists.
pyjson::Json routing_iran_bypass_rule_set();

// "geosite-ir" then "geoip-ir" rules, each while its file exists, to the Iran default target of
// `valid` (routing_buildable_targets when left out).
pyjson::Json routing_iran_bypass_rules(db::Database& db,
                                       const std::optional<TargetSet>& valid = {});

}  // namespace tarvo::router
