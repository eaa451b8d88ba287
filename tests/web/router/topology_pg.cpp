// The router's topology through the web application on both engines: the main admin's document
// (outbounds with their liveness, load balancers, the main server's inbounds and the ranges found
// now with their targets, the rules and the Iran default), and its REST twin for main-admin API
// keys with the delays, the live traffic and the time.
#include <gmock/gmock.h>

#include "core/routing_traffic_memory.hpp"
#include "support/routing_pages_fixture.hpp"

namespace tarvo::app::testing {
namespace {

using nlohmann::json;

constexpr const char* kTopology = "/api/routing/topology";
constexpr const char* kPublic = "/api/v1/public/routing/topology";

class RoutingTopologyTest : public RoutingRouteTest {
 protected:
  void before_start() override {
    RoutingRouteTest::before_start();
    settings(R"("api_keys": [{"key": "main-key", "is_active": true}])");
    core::reset_routing_traffic_memory();
  }
  void before_stop() override {
    core::reset_routing_traffic_memory();
    RoutingRouteTest::before_stop();
  }
  // The settings document with these members.
  void settings(const std::string& members) {
    root().write("/root/settings.json", "{" + members + "}");
  }
  RouteReply topology() { return send("GET", kTopology, admin()); }
};

TEST_P(RoutingTopologyTest, AnEmptyRouterHasFourEmptyListsAndTheIranDefaultOnlyWhenNotDirect) {
  RouteReply empty = topology();
  EXPECT_EQ(empty.status, 200);
  // The payload alone.
  EXPECT_EQ(empty.json,
            json::parse(R"({"nodes": [], "loadbalancers": [], "sources": [], "rules": []})"));

  const json iran_block = {{"id", "iran_default"},
                           {"type", "iran_default"},
                           {"value", "Iranian sites & IPs"},
                           {"target", "block"}};
  struct Case {
    const char* name;
    std::string stored;
    json rules;
  };
  group("gone-lb", "[]");
  const Case cases[] = {
      {"block", R"("block")", json::array({iran_block})},
      {"stored direct", R"("direct")", json::array()},
      {"a load balancer since deleted", R"("deleted-lb")", json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings(R"("api_keys": [], "routing_iran_default_target": )" + c.stored);
    EXPECT_EQ(topology().json["rules"], c.rules);
  }
}

TEST_P(RoutingTopologyTest, TheDocumentShowsEveryRecordAsStored) {
  node("alive-1");
  node("dead-1", true, "trojan");
  node("never-1");
  node("off-1", false);
  router::routing_node_status_set("alive-1", 42.7);
  router::routing_node_status_set("dead-1", std::nullopt);
  router::routing_node_status_set("off-1", 80);
  group("lb-eu", R"(["alive-1", "deleted-9"])");

  const int64_t on_main = inbound("vless-main", "vless", {"main", "node_3"});
  const int64_t node_only = inbound("vless-node", "vless", {"node_3"});
  const int64_t unhosted = inbound("hy2-none", "hysteria2", {});
  const int64_t switched_off = inbound("trojan-off", "trojan", {"main"}, /*active=*/false);
  inbound_mapping(on_main, "lb-eu");
  inbound_mapping(node_only, "alive-1");
  inbound_mapping(switched_off, "dead-1", /*active=*/false);
  (void)unhosted;

  wireguard("wg0", "10.66.0.0/24", "Home");
  wireguard("wg1", "10.67.0.0/24");
  wireguard("wg2", "10.68.0.0/24");
  range_mapping("wireguard", "10.66.0.0/24", "off-1");  // a switched-off outbound, as stored
  range_mapping("wireguard", "10.67.0.0/24", "block", /*active=*/false);
  range_mapping("wireguard", "10.99.0.0/24", "direct");  // no longer found

  const int64_t later = rule("ip_cidr", "1.2.3.0/24", "block", 5);
  const int64_t first = rule("geosite", "youtube", "lb-eu", 1);
  const int64_t tie = rule("domain_suffix", "example.com", "gone", 5);
  settings(R"("routing_iran_default_target": "alive-1")");

  const std::string inbound_id = "inbound:" + std::to_string(on_main);
  const json expected = {
      {"nodes",
       {{{"tag", "alive-1"}, {"type", "vless"}, {"status", "alive"}},
        {{"tag", "dead-1"}, {"type", "trojan"}, {"status", "dead"}},
        {{"tag", "never-1"}, {"type", "vless"}, {"status", "unknown"}},
        {{"tag", "off-1"}, {"type", "vless"}, {"status", "unknown"}}}},
      {"loadbalancers", {{{"name", "lb-eu"}, {"nodes", {"alive-1", "deleted-9"}}}}},
      {"sources",
       {{{"id", inbound_id},
         {"kind", "inbound"},
         {"label", "vless-main"},
         {"sub", "vless"},
         {"target", "lb-eu"}},
        {{"id", "inbound:" + std::to_string(unhosted)},
         {"kind", "inbound"},
         {"label", "hy2-none"},
         {"sub", "hysteria2"},
         {"target", nullptr}},
        {{"id", "inbound:" + std::to_string(switched_off)},
         {"kind", "inbound"},
         {"label", "trojan-off"},
         {"sub", "trojan"},
         {"target", nullptr}},
        {{"id", "range:wireguard:10.66.0.0/24"},
         {"kind", "range"},
         {"label", "Home"},
         {"sub", "10.66.0.0/24"},
         {"target", "off-1"}},
        {{"id", "range:wireguard:10.67.0.0/24"},
         {"kind", "range"},
         {"label", "wg1"},
         {"sub", "10.67.0.0/24"},
         {"target", nullptr}},
        {{"id", "range:wireguard:10.68.0.0/24"},
         {"kind", "range"},
         {"label", "wg2"},
         {"sub", "10.68.0.0/24"},
         {"target", nullptr}}}},
      {"rules",
       {{{"id", first}, {"type", "geosite"}, {"value", "youtube"}, {"target", "lb-eu"}},
        {{"id", later}, {"type", "ip_cidr"}, {"value", "1.2.3.0/24"}, {"target", "block"}},
        {{"id", tie}, {"type", "domain_suffix"}, {"value", "example.com"}, {"target", "gone"}},
        {{"id", "iran_default"},
         {"type", "iran_default"},
         {"value", "Iranian sites & IPs"},
         {"target", "alive-1"}}}}};
  RouteReply reply = topology();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, expected);
}

// A load balancer whose members are not JSON (a hand edit) is shown with none; the rest of the
// topology is served.
TEST_P(RoutingTopologyTest, ALoadBalancerWhoseMembersAreNotJsonShowsNone) {
  node("a");
  group("broken", "[not json");
  group("sound", "[]");
  RouteReply reply = topology();
  EXPECT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(reply.json["loadbalancers"].size(), 2u) << reply.body;
  EXPECT_EQ(reply.json["loadbalancers"][0]["name"], "broken");
  EXPECT_EQ(reply.json["loadbalancers"][0]["nodes"], json::array());
  EXPECT_EQ(reply.json["loadbalancers"][1]["name"], "sound");
}

TEST_P(RoutingTopologyTest, ThePublicTwinAnswersMainAdminKeysOnly) {
  const int64_t active = sub_admin("reseller");
  const std::string reseller_key = sub_admin_key(active);
  const int64_t disabled = sub_admin("gone", [](core::SubAdmin& s) { s.is_active = false; });
  const std::string disabled_key = sub_admin_key(disabled);
  struct Case {
    const char* name;
    std::string key;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"no key", "", 401, "API key is missing"},
      {"unknown key", "nope", 403, "Invalid or inactive API key"},
      {"disabled sub-admin", disabled_key, 403, "Associated sub-admin account is disabled."},
      {"active sub-admin", reseller_key, 403, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = send_with_key(kPublic, c.key);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json, json({{"success", false}, {"message", c.message}}));
  }
  // A session is no key.
  EXPECT_EQ(send("GET", kPublic, admin()).status, 401);
}

TEST_P(RoutingTopologyTest, ThePublicTwinAddsDelaysTrafficAndTheTime) {
  node("alive-1");
  node("dead-1");
  node("never-1");
  node("off-1", false);
  router::routing_node_status_set("alive-1", 42.7);
  router::routing_node_status_set("dead-1", std::nullopt);
  router::routing_node_status_set("off-1", 80);
  const int64_t on_main = inbound("vless-main", "vless", {"main"});
  const std::string source = "inbound:" + std::to_string(on_main);
  {
    std::lock_guard lock(core::routing_traffic_lock());
    core::RoutingTrafficMemory& memory = core::routing_traffic_memory();
    memory.totals[source] = {1000, 200};
    memory.live[source] = {50.5, 4.0};
  }
  const double now = timeutil::now();

  RouteReply reply = send_with_key(kPublic, "main-key");
  ASSERT_EQ(reply.status, 200);
  std::vector<std::string> keys;
  for (const auto& item : reply.json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "loadbalancers", "nodes", "rules",
                                            "sources", "success", "traffic"}));
  EXPECT_EQ(reply.json["success"], true);
  EXPECT_EQ(reply.json["nodes"], json::parse(R"([
              {"tag": "alive-1", "type": "vless", "status": "alive", "delay_ms": 42},
              {"tag": "dead-1", "type": "vless", "status": "dead", "delay_ms": null},
              {"tag": "never-1", "type": "vless", "status": "unknown", "delay_ms": null},
              {"tag": "off-1", "type": "vless", "status": "unknown", "delay_ms": 80}])"));
  const json figures = {
      {"total_dl", 1000}, {"total_ul", 200}, {"speed_dl", 50.5}, {"speed_ul", 4.0}};
  EXPECT_EQ(reply.json["traffic"], json({{source, figures}, {"total", figures}}));
  ASSERT_TRUE(reply.json["generated_at"].is_number_float());
  EXPECT_DOUBLE_EQ(reply.json["generated_at"].get<double>(), now);
  // The panel's document is the same without the additions.
  json panel = topology().json;
  for (json& node : reply.json["nodes"]) node.erase("delay_ms");
  for (const char* key : {"success", "traffic", "generated_at"}) reply.json.erase(key);
  EXPECT_EQ(panel, reply.json);
}

TARVO_ON_BOTH_ENGINES(RoutingTopologyTest);

}  // namespace
}  // namespace tarvo::app::testing
