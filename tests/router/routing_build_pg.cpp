// The router's configuration pieces built as one apply builds them: bad stored rows are left
// out without failing the build, and every target a rule names has an outbound.
#include <gtest/gtest.h>

#include "router/mapping_rules.hpp"
#include "router/outbounds.hpp"
#include "router/route_rules.hpp"
#include "router/router_rows.hpp"

namespace tarvo::router {
namespace {

struct Pieces {
  pyjson::Json outbounds;
  RouteRules route;
  pyjson::Json mapping_rules;
  RangeRules range;
  // Every rule of the three lists, in the apply's order.
  std::vector<pyjson::Json> rules() const {
    std::vector<pyjson::Json> out(route.rules.begin(), route.rules.end());
    out.insert(out.end(), mapping_rules.begin(), mapping_rules.end());
    out.insert(out.end(), range.rules.begin(), range.rules.end());
    return out;
  }
};

class RoutingBuildTest : public RouterRowsTest {
 protected:
  // The apply's reads and builds, one target set for all.
  Pieces build() {
    std::vector<core::RoutingNode> nodes;
    std::vector<core::RoutingGroup> groups;
    {
      db::UnitOfWork uow(database());
      nodes = core::routing_nodes().select(uow, "WHERE is_active = :a ORDER BY id", {{"a", true}});
      groups = core::routing_groups().select(uow, "ORDER BY id");
    }
    const TargetSet targets = routing_buildable_targets(database(), nodes, groups);
    return {routing_build_outbounds(database(), nodes, groups),
            routing_build_route_rules(database(), targets),
            routing_build_mapping_rules(database(), targets),
            routing_build_range_rules(database(), targets)};
  }
  // The outbounds the rules name that the configuration would lack.
  static std::set<std::string> missing_outbounds(const Pieces& pieces) {
    std::set<std::string> present = {"direct", "block"};
    for (const pyjson::Json& outbound : pieces.outbounds) present.insert(outbound.value("tag", ""));
    std::set<std::string> out;
    for (const pyjson::Json& rule : pieces.rules()) {
      std::string target = rule["outbound"].get<std::string>();
      if (!present.contains(target)) out.insert(target);
    }
    return out;
  }
};

TEST_P(RoutingBuildTest, BadStoredRowsAreLeftOut) {
  // A good row of every kind, then one bad row at a time beside them.
  node("de");
  group("eu", R"(["de"])");
  int64_t in = inbound("vless-in");
  mapping(in, "eu");
  range("10.8.0.0/24", "de");
  rule("domain_suffix", "example.com", "eu");
  iran_files();
  const std::string good = pyjson::dumps(pyjson::Json(build().rules()));

  struct Case {
    const char* what;
    std::function<void()> add;
  } cases[] = {
      {"node whose object is not JSON", [&] { node_json("broken", "{\"tag\": "); }},
      {"group whose members are not JSON", [&] { group("g", "[\"de\""); }},
      {"rule to a deleted outbound", [&] { rule("ip_cidr", "1.1.1.1", "gone"); }},
      {"geosite rule without its file", [&] { rule("geosite", "netflix", "de"); }},
      {"geosite rule outside the categories", [&] { rule("geosite", "../../x", "de"); }},
      {"rule of another type", [&] { rule("domain", "example.org", "de"); }},
      {"mapping to an empty target", [&] { mapping(inbound("trojan-in"), ""); }},
      {"range that is not a range", [&] { range("10.8.0.0/24/1", "de"); }},
      {"range to a deleted outbound", [&] { range("10.9.0.0/24", "gone"); }},
      {"settings file that is not JSON", [&] { root().write("/root/settings.json", "{"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.add();
    Pieces pieces = build();
    EXPECT_EQ(pyjson::dumps(pyjson::Json(pieces.rules())), good);
    EXPECT_EQ(pieces.outbounds.size(), 2u);
    EXPECT_EQ(pieces.range.usable.size(), 1u);
  }
}

TEST_P(RoutingBuildTest, ABalancerWithoutActiveMembersIsSkippedLikeAnInactiveOutbound) {
  node("de");
  node("nl", false);
  group("eu", R"(["nl", "gone"])");
  group("all", R"(["de", "nl"])");
  rule("domain_suffix", "example.com", "eu");
  rule("domain_suffix", "example.org", "all");
  mapping(inbound("vless-in"), "eu");
  range("10.8.0.0/24", "eu");
  range("10.9.0.0/24", "all");
  iran_files();
  iran_default("eu");

  Pieces pieces = build();
  EXPECT_EQ(missing_outbounds(pieces), std::set<std::string>{});
  EXPECT_EQ(pyjson::dumps(pyjson::Json(pieces.rules())),
            R"([{"domain_suffix": ["example.org"], "action": "route", "outbound": "all"}, )"
            R"({"rule_set": "geosite-ir", "action": "route", "outbound": "direct"}, )"
            R"({"rule_set": "geoip-ir", "action": "route", "outbound": "direct"}, )"
            R"({"source_ip_cidr": ["10.9.0.0/24"], "action": "route", "outbound": "all"}])");
  // The builders left to find the targets themselves skip it as well.
  Pieces own = {routing_build_outbounds(database()), routing_build_route_rules(database()),
                routing_build_mapping_rules(database()), routing_build_range_rules(database())};
  EXPECT_EQ(missing_outbounds(own), std::set<std::string>{});
  EXPECT_EQ(pyjson::dumps(routing_iran_bypass_rules(database())),
            pyjson::dumps(pyjson::Json(
                std::vector(pieces.route.rules.begin() + 1, pieces.route.rules.end()))));
  // The router API's target test still accepts its name.
  EXPECT_TRUE(routing_valid_targets(database()).contains("eu"));
}

TARVO_ON_BOTH_ENGINES(RoutingBuildTest);

}  // namespace
}  // namespace tarvo::router
