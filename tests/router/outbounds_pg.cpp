// The router's managed outbounds: the stored node objects unchanged, then a urltest balancer per
// group with a usable member; and the targets that keep an outbound in the configuration.
#include "router/outbounds.hpp"

#include <gtest/gtest.h>

#include "router/router_rows.hpp"
#include "router/sources.hpp"

namespace tarvo::router {
namespace {

class RoutingOutboundsTest : public RouterRowsTest {
 protected:
  std::string built() { return pyjson::dumps(routing_build_outbounds(database())); }
  std::string balancer(const std::string& name, const std::string& members) {
    return R"({"type": "urltest", "tag": ")" + name + R"(", "outbounds": )" + members +
           R"(, "url": ")" + connectivity_check_url() + R"(", "interval": "10s", "tolerance": 50})";
  }
};

TEST_P(RoutingOutboundsTest, NodesUnchangedThenBalancersInOrder) {
  EXPECT_EQ(built(), "[]");
  group("eu", R"(["b", "a"])");
  EXPECT_EQ(built(), "[]") << "no active node: no balancer";

  node_json("b", R"({"tag": "b", "type": "vless", "server": "127.0.0.1", "server_port": 443})");
  node("a");
  node_json("raw", "[1, 2]");     // not an object: kept as it is
  node_json("bad", "{not json");  // no outbound, still a member
  node("off", false);
  group("all", R"(["a", "bad", "a", "off", "gone", 7, ["a"]])");
  group("empty", "[]");
  EXPECT_EQ(built(),
            R"([{"tag": "b", "type": "vless", "server": "127.0.0.1", "server_port": 443}, )"
            R"({"type": "vless", "tag": "a"}, [1, 2], )" +
                balancer("eu", R"(["b", "a"])") + ", " + balancer("all", R"(["a", "bad", "a"])") +
                "]");

  // Lists given are used as they are, unfiltered.
  core::RoutingNode off;
  off.tag = "off";
  off.config_json = R"({"tag": "off"})";
  core::RoutingGroup only;
  only.name = "only";
  only.node_tags_json = R"(["off"])";
  EXPECT_EQ(pyjson::dumps(routing_build_outbounds(database(), std::vector{off}, std::vector{only})),
            R"([{"tag": "off"}, )" + balancer("only", R"(["off"])") + "]");
}

TEST_P(RoutingOutboundsTest, MemberListsThatGiveNoBalancer) {
  node("a");
  node("off", false);
  struct Case {
    const char* stored;
    const char* members;  // "" for no balancer
  } cases[] = {
      {"[]", ""},
      {"not json", ""},
      {"5", ""},
      {"true", ""},
      {"false", ""},
      {"null", ""},
      {R"(["off"])", ""},
      {R"(["gone"])", ""},
      {R"({"a": 1, "x": 2})", R"(["a"])"},
      {R"("ab")", R"(["a"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    core::RoutingGroup g;
    g.name = "g";
    g.node_tags_json = c.stored;
    pyjson::Json out = routing_build_outbounds(database(), {}, std::vector{g});
    std::string want = R"([{"type": "vless", "tag": "a"})";
    if (*c.members) want += ", " + balancer("g", c.members);
    EXPECT_EQ(pyjson::dumps(out), want + "]");
  }
}

TEST_P(RoutingOutboundsTest, BuildableTargetsLeaveOutBalancersWithoutMembers) {
  node("a");
  node_json("bad", "{not json");
  node("off", false);
  group("live", R"(["bad"])");
  group("dead", R"(["off", "gone"])");
  group("a", "[]");       // also an outbound's tag: stays
  group("direct", "[]");  // never taken away
  EXPECT_EQ(routing_valid_targets(database()),
            (TargetSet{"a", "bad", "block", "dead", "direct", "live"}));
  EXPECT_EQ(routing_buildable_targets(database()),
            (TargetSet{"a", "bad", "block", "direct", "live"}));
}

TARVO_ON_BOTH_ENGINES(RoutingOutboundsTest);

}  // namespace
}  // namespace tarvo::router
