// The router's destination rules and rule-set entries: stored rules in sort order, category
// entries only while their file exists and only for the offered categories, the Iran rules last.
#include "router/route_rules.hpp"

#include <gtest/gtest.h>

#include "router/router_rows.hpp"

namespace tarvo::router {
namespace {

class RoutingRouteRulesTest : public RouterRowsTest {
 protected:
  std::pair<std::string, std::string> built() {
    RouteRules out = routing_build_route_rules(database());
    return {pyjson::dumps(out.rules), pyjson::dumps(out.rule_set)};
  }
  static std::string entry(const std::string& tag, const std::string& path) {
    return R"({"tag": ")" + tag + R"(", "type": "local", "format": "binary", "path": ")" + path +
           R"("})";
  }
  static std::string category(const std::string& slug) {
    return entry("geosite-" + slug, "/etc/tarvo-singbox/geosite/geosite-" + slug + ".srs");
  }
  static std::string route(const std::string& matcher, const std::string& target) {
    return "{" + matcher + R"(, "action": "route", "outbound": ")" + target + R"("})";
  }
};

TEST_P(RoutingRouteRulesTest, StoredRulesInSortOrderThenTheIranRules) {
  EXPECT_EQ(built(), std::make_pair(std::string("[]"), std::string("[]")));
  node("de");
  node("nl", false);
  rule("ip_cidr", "10.0.0.0/8, ,fd00::/8,", "de", 5);
  rule("geosite", "telegram", "de", 1);
  rule("geosite", "telegram", "direct", 1);  // same slug: one entry, a second rule
  rule("domain_suffix", " example.com ,, Example.ORG ,example.com", "block", 2);
  rule("domain_suffix", " , ,", "de", 2);  // nothing left
  rule("geosite", "youtube", "de", 3);     // no file yet
  rule("geosite", "category-ai-!cn", "de", 4);
  rule("ip_cidr", "1.1.1.1", "nl", 0);    // inactive outbound
  rule("ip_cidr", "1.1.1.1", "gone", 0);  // deleted outbound
  rule("domain_keyword", "x", "de", 0);   // not a type the router builds
  rule("ip_cidr", "2.2.2.2", "block", -1);
  category_file("telegram");
  category_file("category-ai-!cn");
  iran_files();
  iran_default("gone");  // a deleted outbound: the Iran rules go direct

  auto [rules, sets] = built();
  EXPECT_EQ(rules, "[" + route(R"("ip_cidr": ["2.2.2.2"])", "block") + ", " +
                       route(R"("rule_set": "geosite-telegram")", "de") + ", " +
                       route(R"("rule_set": "geosite-telegram")", "direct") + ", " +
                       route(R"("domain_suffix": ["example.com", "Example.ORG", "example.com"])",
                             "block") +
                       ", " + route(R"("rule_set": "geosite-category-ai-!cn")", "de") + ", " +
                       route(R"("ip_cidr": ["10.0.0.0/8", "fd00::/8"])", "de") + ", " +
                       route(R"("rule_set": "geosite-ir")", "direct") + ", " +
                       route(R"("rule_set": "geoip-ir")", "direct") + "]");
  EXPECT_EQ(sets, "[" + category("telegram") + ", " + category("category-ai-!cn") + ", " +
                      entry("geoip-ir", "/etc/tarvo-singbox/geoip-ir.srs") + ", " +
                      entry("geosite-ir", "/etc/tarvo-singbox/geosite-ir.srs") + "]");

  // The category's file arrives, the outbound comes back, the Iran default is valid again.
  category_file("youtube");
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
    db::execute(uow, "UPDATE routing_node SET is_active = :a", {{"a", true}});
  }));
  iran_default("nl");
  auto [later_rules, later_sets] = built();
  EXPECT_EQ(later_sets, "[" + category("telegram") + ", " + category("youtube") + ", " +
                            category("category-ai-!cn") + ", " +
                            entry("geoip-ir", "/etc/tarvo-singbox/geoip-ir.srs") + ", " +
                            entry("geosite-ir", "/etc/tarvo-singbox/geosite-ir.srs") + "]");
  pyjson::Json parsed = pyjson::loads(later_rules);
  ASSERT_EQ(parsed.size(), 10u);
  EXPECT_EQ(pyjson::dumps(parsed[1]), route(R"("ip_cidr": ["1.1.1.1"])", "nl"));
  EXPECT_EQ(pyjson::dumps(parsed[8]), route(R"("rule_set": "geosite-ir")", "nl"));
  EXPECT_EQ(pyjson::dumps(parsed[9]), route(R"("rule_set": "geoip-ir")", "nl"));
}

TEST_P(RoutingRouteRulesTest, IranFilesEachOnTheirOwn) {
  root().write("/etc/tarvo-singbox/geoip-ir.srs", "srs");
  EXPECT_EQ(built(),
            std::make_pair("[" + route(R"("rule_set": "geoip-ir")", "direct") + "]",
                           "[" + entry("geoip-ir", "/etc/tarvo-singbox/geoip-ir.srs") + "]"));
  ::unlink(root().path("/etc/tarvo-singbox/geoip-ir.srs").c_str());
  root().write("/etc/tarvo-singbox/geosite-ir.srs", "srs");
  EXPECT_EQ(pyjson::dumps(routing_iran_bypass_rule_set()),
            "[" + entry("geosite-ir", "/etc/tarvo-singbox/geosite-ir.srs") + "]");
  EXPECT_EQ(pyjson::dumps(routing_iran_bypass_rules(database(), TargetSet{"x"})),
            "[" + route(R"("rule_set": "geosite-ir")", "direct") + "]");
}

TEST_P(RoutingRouteRulesTest, OnlyTheOfferedCategoriesReachAPath) {
  // Every one of these has a file where its stored text would point.
  const char* stored[] = {"../x", "ir", "Instagram", " instagram", "instagram ", "x/../instagram"};
  root().write("/etc/tarvo-singbox/x.srs", "srs");
  for (const char* slug : stored) {
    SCOPED_TRACE(slug);
    category_file(slug);
    EXPECT_EQ(routing_geosite_rule_set_entry(slug), std::nullopt);
    rule("geosite", slug, "direct");
  }
  EXPECT_EQ(built(), std::make_pair(std::string("[]"), std::string("[]")));
  category_file("instagram");
  ASSERT_TRUE(routing_geosite_rule_set_entry("instagram"));
  EXPECT_EQ(pyjson::dumps(*routing_geosite_rule_set_entry("instagram")), category("instagram"));
}

TARVO_ON_BOTH_ENGINES(RoutingRouteRulesTest);

}  // namespace
}  // namespace tarvo::router
