// The router's rules by traffic source (panel inbounds and client address ranges), the
// transparent-proxy inbound, the fingerprint of the usable range mappings and the tag test.
#include "router/mapping_rules.hpp"

#include <gtest/gtest.h>

#include "router/router_rows.hpp"

namespace tarvo::router {
namespace {

class RoutingMappingRulesTest : public RouterRowsTest {};

TEST_P(RoutingMappingRulesTest, InboundRulesByMappingId) {
  EXPECT_EQ(pyjson::dumps(routing_build_mapping_rules(database())), "[]");
  node("de");
  node("nl", false);
  int64_t vless = inbound("vless-in", false);  // the inbound's own flag is not looked at
  int64_t trojan = inbound("trojan-in");
  int64_t hy2 = inbound("hy2-in");
  int64_t tuic = inbound("tuic-in");
  mapping(trojan, "block");
  mapping(vless, "de");
  mapping(hy2, "nl");          // inactive outbound
  mapping(tuic, "de", false);  // inactive mapping
  // A mapping left behind by its inbound (SQLite without enforced keys; PostgreSQL refuses it).
  core::RoutingMapping orphan;
  orphan.singbox_inbound_id = 999;
  orphan.target = "de";
  accepted([&](db::UnitOfWork& uow) { core::routing_mappings().insert(uow, orphan); });
  EXPECT_EQ(pyjson::dumps(routing_build_mapping_rules(database())),
            R"([{"inbound": ["trojan-in"], "action": "route", "outbound": "block"}, )"
            R"({"inbound": ["vless-in"], "action": "route", "outbound": "de"}])");
  EXPECT_EQ(pyjson::dumps(routing_build_mapping_rules(database(), TargetSet{"nl"})),
            R"([{"inbound": ["hy2-in"], "action": "route", "outbound": "nl"}])");
}

TEST_P(RoutingMappingRulesTest, RangeRulesOnlyForNetworks) {
  RangeRules none = routing_build_range_rules(database());
  EXPECT_EQ(pyjson::dumps(none.rules), "[]");
  EXPECT_TRUE(none.usable.empty());
  node("de");
  node("nl", false);
  struct Case {
    const char* range;
    const char* target;
    bool active;
    bool usable;
  } cases[] = {
      {"10.8.0.0/24", "de", true, true},           {"10.9.0.1/24", "direct", true, true},
      {"10.10.0.7", "block", true, true},          {"fd00:1::5/64", "de", true, true},
      {"10.11.0.0/255.255.0.0", "de", true, true}, {"free text", "de", true, false},
      {"10.12.0.0/33", "de", true, false},         {"", "de", true, false},
      {" 10.13.0.0/24", "de", true, false},        {"fd00::/129", "de", true, false},
      {"10.14.0.0/24", "nl", true, false},         {"10.15.0.0/24", "", true, false},
      {"10.16.0.0/24", "de", false, false},
  };
  std::string want = "[";
  std::vector<int64_t> usable_ids;
  for (const Case& c : cases) {
    int64_t id = range(c.range, c.target, c.active);
    if (!c.usable) continue;
    if (want.size() > 1) want += ", ";
    want += R"({"source_ip_cidr": [")" + std::string(c.range) +
            R"("], "action": "route", "outbound": ")" + c.target + R"("})";
    usable_ids.push_back(id);
  }
  RangeRules built = routing_build_range_rules(database());
  EXPECT_EQ(pyjson::dumps(built.rules), want + "]");
  std::vector<int64_t> got_ids;
  for (const core::RoutingRangeMapping& row : built.usable) got_ids.push_back(row.id);
  EXPECT_EQ(got_ids, usable_ids);
}

TEST_P(RoutingMappingRulesTest, FingerprintFollowsRangesAndTargetsOnly) {
  auto row = [](int64_t id, const char* range, const char* target, const char* label) {
    core::RoutingRangeMapping r;
    r.id = id;
    r.protocol = "openvpn";
    r.range_value = range;
    r.target = target;
    r.label = label;
    return r;
  };
  const RangeFingerprint first = routing_range_mappings_fingerprint(
      {row(1, "10.8.0.0/24", "de", "a"), row(2, "10.10.0.0/24", "direct", "b"),
       row(3, "10.10.0.0/24", "block", "c")});
  EXPECT_EQ(first,
            (RangeFingerprint{
                {"10.10.0.0/24", "block"}, {"10.10.0.0/24", "direct"}, {"10.8.0.0/24", "de"}}));
  core::RoutingRangeMapping relabelled = row(9, "10.8.0.0/24", "de", "new label");
  relabelled.protocol = "wireguard";
  relabelled.is_active = false;
  EXPECT_EQ(routing_range_mappings_fingerprint({row(7, "10.10.0.0/24", "block", "x"), relabelled,
                                                row(8, "10.10.0.0/24", "direct", "y")}),
            first);
  EXPECT_NE(routing_range_mappings_fingerprint({row(1, "10.8.0.0/24", "nl", "a"),
                                                row(2, "10.10.0.0/24", "direct", "b"),
                                                row(3, "10.10.0.0/24", "block", "c")}),
            first);
  // An empty list is a fingerprint of its own, unlike none at all.
  EXPECT_NE(std::optional<RangeFingerprint>(routing_range_mappings_fingerprint({})),
            std::optional<RangeFingerprint>());
}

TEST_P(RoutingMappingRulesTest, TproxyInboundAndTagTest) {
  EXPECT_EQ(pyjson::dumps(routing_tproxy_inbound_dict()),
            R"({"type": "tproxy", "tag": "__routing_tproxy_in__", "listen": "127.0.0.1", )"
            R"("listen_port": 12770})");
  pyjson::Json mine = routing_tproxy_inbound_dict();
  mine["tag"] = "changed";
  EXPECT_EQ(routing_tproxy_inbound_dict()["tag"], "__routing_tproxy_in__");

  const pyjson::Json list = pyjson::loads(
      R"([{"type": "direct"}, "direct", {"tag": ["block"]}, {"tag": "Direct"}, {"tag": "geoip-ir"}])");
  EXPECT_FALSE(routing_list_has_tag(list, "direct"));
  EXPECT_FALSE(routing_list_has_tag(list, "block"));
  EXPECT_TRUE(routing_list_has_tag(list, "geoip-ir"));
  EXPECT_FALSE(routing_list_has_tag(pyjson::Json::object(), "geoip-ir"));
}

TARVO_ON_BOTH_ENGINES(RoutingMappingRulesTest);

}  // namespace
}  // namespace tarvo::router
