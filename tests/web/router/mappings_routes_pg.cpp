// The router's inbound and client range mappings over loopback on both engines, with the real
// apply: the lists (node-only inbounds left out, ranges as found now), routing and no longer
// routing with their refusals in order, a routing the configuration check refuses leaving no
// mapping, the range label width, and the forgetting of a range's traffic, whose failure is
// ignored without spoiling the rest of the change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routing_rules_fixture.hpp"
#include "support/routing_traffic_rows.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::Fields;
using testing::RouteReply;

const json kUpdated = {{"success", true}, {"message", "Updated."}};
const json kNotRouted = {{"success", true}, {"message", "Not routed."}};

json refused(const std::string& message) {
  return {{"success", false}, {"message", message}};
}
json unknown_target(const std::string& target) {
  return refused("\"" + target + "\" is not a known outbound, load balancer, direct or block.");
}

class RoutingMappingsRoutesTest : public testing::RoutingRulesRouteTest {
 protected:
  RouteReply map_inbound(const std::string& id, const std::string& target) {
    return post("/api/routing/mappings/set", {{"singbox_inbound_id", id}, {"target", target}});
  }
  RouteReply map_range(const std::string& range, const std::string& target,
                       const std::string& label = "", const std::string& protocol = "wireguard") {
    return post(
        "/api/routing/ranges/set",
        {{"protocol", protocol}, {"range_value", range}, {"label", label}, {"target", target}});
  }
  std::vector<core::RoutingMapping> mappings() {
    db::UnitOfWork uow(database());
    return core::routing_mappings().select(uow, "ORDER BY id");
  }
  std::optional<core::RoutingRangeMapping> range_row(const std::string& range) {
    db::UnitOfWork uow(database());
    return core::routing_range_mappings().first(uow, "WHERE range_value = :r", {{"r", range}});
  }
  int64_t traffic_rows(const std::string& key) {
    db::UnitOfWork uow(database());
    return tarvo::testing::traffic_source_rows(uow, key);
  }
};

TEST_P(RoutingMappingsRoutesTest, InboundListLeavesNodeOnlyInboundsOut) {
  node("out-a");
  int64_t plain = inbound("plain", "vless", {});
  int64_t main = inbound("on-main", "vless", {"main", "node_3"});
  inbound("node-only", "vless", {"node_3"});
  int64_t unlinked = inbound("unlinked", "vless", {});
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::RoutingMapping routed{0, main, "out-a", true, std::nullopt};
    core::routing_mappings().insert(uow, routed);
    core::RoutingMapping cleared{0, unlinked, "", false, std::nullopt};
    core::routing_mappings().insert(uow, cleared);
  }));
  const std::vector<core::RoutingMapping> rows = mappings();

  RouteReply list = get("/api/routing/mappings/list");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.json, json({{"success", true},
                             {"inbounds",
                              {{{"inbound_id", plain},
                                {"tag", "plain"},
                                {"type", "vless"},
                                {"mapping_id", nullptr},
                                {"target", nullptr}},
                               {{"inbound_id", main},
                                {"tag", "on-main"},
                                {"type", "vless"},
                                {"mapping_id", rows[0].id},
                                {"target", "out-a"}},
                               {{"inbound_id", unlinked},
                                {"tag", "unlinked"},
                                {"type", "vless"},
                                {"mapping_id", rows[1].id},
                                {"target", nullptr}}}}}));

  // A valid target brings the cleared row back.
  EXPECT_EQ(map_inbound(std::to_string(unlinked), "block").json, kUpdated);
  ASSERT_EQ(mappings().size(), 2u);
  EXPECT_EQ(mappings()[1].id, rows[1].id);
  EXPECT_EQ(mappings()[1].is_active, true);
  std::vector<json> blocked = rules_to("block");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0]["inbound"], json({"unlinked"}));
}

TEST_P(RoutingMappingsRoutesTest, InboundRefusalsInTheirOrder) {
  node("sleeping", false);
  group("Fast", R"(["sleeping"])");
  int64_t plain = inbound("plain", "vless", {});
  int64_t node_only = inbound("node-only", "vless", {"node_3"});
  int64_t gone = inbound("gone", "vless", {});
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow, "DELETE FROM singbox_inbound WHERE id = :i", {{"i", gone}});
  }));
  const size_t checks_before = checks();
  const json required = refused("Inbound is required.");
  const json not_found = refused("Inbound not found.");
  struct Case {
    std::string id;
    std::string target;
    json reply;
  } cases[] = {
      {"", "direct", required},
      {"abc", "direct", required},
      {"0", "direct", required},
      {std::to_string(gone), "direct", not_found},
      {"-" + std::to_string(plain), "direct", not_found},
      {std::to_string(plain), "   ", kNotRouted},  // nothing to unroute: no apply
      {std::to_string(node_only), "direct",
       refused("This inbound is hosted only on a node. Routing applies to inbounds hosted on the "
               "main server.")},
      {std::to_string(plain), "Direct", unknown_target("Direct")},
      {std::to_string(plain), "sleeping", unknown_target("sleeping")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " -> " + c.target);
    RouteReply reply = map_inbound(c.id, c.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json, c.reply);
  }
  EXPECT_EQ(post("/api/routing/mappings/set").json, required);
  EXPECT_TRUE(mappings().empty());
  EXPECT_EQ(checks(), checks_before);
  // A load balancer passes without an active member.
  EXPECT_EQ(map_inbound(" " + std::to_string(plain) + " ", "Fast").json, kUpdated);

  // A node-only inbound can still be unrouted.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::RoutingMapping left{0, node_only, "direct", true, std::nullopt};
    core::routing_mappings().insert(uow, left);
  }));
  EXPECT_EQ(map_inbound(std::to_string(node_only), "").json, kNotRouted);
  ASSERT_EQ(mappings().size(), 1u);
  EXPECT_EQ(mappings()[0].singbox_inbound_id, plain);
}

TEST_P(RoutingMappingsRoutesTest, ARefusedInboundRoutingLeavesNoMapping) {
  node("out-a");
  int64_t id = inbound("plain", "vless", {});
  EXPECT_EQ(map_inbound(std::to_string(id), "out-a").json, kUpdated);
  ASSERT_EQ(rules_to("out-a").size(), 1u);

  check_refuses("unknown outbound");
  EXPECT_EQ(map_inbound(std::to_string(id), "block").json,
            refused("Rejected by sing-box: unknown outbound"));
  EXPECT_TRUE(mappings().empty());
  RouteReply list = get("/api/routing/mappings/list");
  EXPECT_EQ(list.json["inbounds"][0]["mapping_id"], nullptr);
  EXPECT_EQ(list.json["inbounds"][0]["target"], nullptr);

  // Unrouting ignores a refused apply.
  check_passes();
  EXPECT_EQ(map_inbound(std::to_string(id), "direct").json, kUpdated);
  check_refuses("unknown outbound");
  EXPECT_EQ(map_inbound(std::to_string(id), "").json, kNotRouted);
  EXPECT_TRUE(mappings().empty());
}

TEST_P(RoutingMappingsRoutesTest, RangesAsFoundNow) {
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::RoutingRangeMapping stale{0, "wireguard", "10.9.0.0/16", "Old", "direct", true, {}};
    core::routing_range_mappings().insert(uow, stale);
  }));
  EXPECT_EQ(get("/api/routing/ranges/list").json,
            json({{"success", true}, {"ranges", json::array()}}));

  wireguard("wg1", "10.201.0.0/16", "Home");
  RouteReply fresh = get("/api/routing/ranges/list");
  EXPECT_EQ(fresh.json, json({{"success", true},
                              {"ranges",
                               {{{"protocol", "wireguard"},
                                 {"label", "Home"},
                                 {"range", "10.201.0.0/16"},
                                 {"key", "wireguard:10.201.0.0/16"},
                                 {"mapping_id", nullptr},
                                 {"target", nullptr},
                                 {"is_active", false}}}}}));
  // Any apply stores the switched-off "direct" row of the range.
  EXPECT_EQ(post("/api/routing/rules/reorder").json, json({{"success", true}}));
  RouteReply stored = get("/api/routing/ranges/list");
  ASSERT_TRUE(range_row("10.201.0.0/16"));
  EXPECT_EQ(stored.json["ranges"][0]["mapping_id"], range_row("10.201.0.0/16")->id);
  EXPECT_EQ(stored.json["ranges"][0]["target"], nullptr);
  EXPECT_EQ(stored.json["ranges"][0]["is_active"], false);
}

TEST_P(RoutingMappingsRoutesTest, RangeRefusalsInTheirOrder) {
  wireguard("wg1", "10.201.0.0/16", "Home");
  node("sleeping", false);
  const size_t checks_before = checks();
  const json missing = refused("Missing range identifier.");
  const json gone = refused("This range is no longer detected on the server.");
  struct Case {
    std::string protocol, range, label, target;
    json reply;
  } cases[] = {
      {"", "10.201.0.0/16", "", "direct", missing},
      {"wireguard", "  ", "", "", missing},
      {"wireguard", "10.201.0.0", "", "direct", gone},
      {"openvpn", "10.201.0.0/16", "", "direct", gone},
      {"wireguard", "10.201.0.0/16", std::string(151, 'x'), "",
       refused("Label is longer than 150 characters.")},
      {"wireguard", "10.201.0.0/16", std::string(151, 'x'), "direct",
       refused("Label is longer than 150 characters.")},
      {"wireguard", "10.201.0.0/16", "", "sleeping", unknown_target("sleeping")},
      {"wireguard", "10.201.0.0/16", "", "Block", unknown_target("Block")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.range + " -> " + c.target);
    RouteReply reply = map_range(c.range, c.target, c.label, c.protocol);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json, c.reply);
  }
  EXPECT_EQ(post("/api/routing/ranges/set").json, missing);
  EXPECT_FALSE(range_row("10.201.0.0/16"));
  EXPECT_EQ(checks(), checks_before);
  // 150 characters (of any script) fit.
  std::string label;
  for (int i = 0; i < 150; ++i) label += "\u00e9";
  EXPECT_EQ(map_range(" 10.201.0.0/16 ", "direct", label).json, kUpdated);
  EXPECT_EQ(range_row("10.201.0.0/16")->label, label);
}

TEST_P(RoutingMappingsRoutesTest, RoutingAndUnroutingARange) {
  wireguard("wg1", "10.201.0.0/16", "Home");
  node("out-a");
  const std::string key = "range:wireguard:10.201.0.0/16";
  ASSERT_TRUE(
      accepted([&](db::UnitOfWork& uow) { tarvo::testing::store_traffic_source_rows(uow, key); }));

  EXPECT_EQ(map_range("10.201.0.0/16", "out-a", "Home office").json, kUpdated);
  EXPECT_EQ(range_row("10.201.0.0/16")->label, "Home office");
  std::vector<json> routed = rules_to("out-a");
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0]["source_ip_cidr"], json({"10.201.0.0/16"}));
  EXPECT_EQ(traffic_rows(key), 3);  // routing leaves the figures alone
  // An empty label keeps the stored one.
  EXPECT_EQ(map_range("10.201.0.0/16", "block").json, kUpdated);
  EXPECT_EQ(range_row("10.201.0.0/16")->label, "Home office");
  EXPECT_EQ(range_row("10.201.0.0/16")->target, "block");

  // Unrouting keeps the label, forgets the figures, and says so again when repeated.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(map_range("10.201.0.0/16", "", "Other").json, kNotRouted);
    core::RoutingRangeMapping row = *range_row("10.201.0.0/16");
    EXPECT_EQ(row.is_active, false);
    EXPECT_EQ(row.target, "");
    EXPECT_EQ(row.label, "Home office");
    EXPECT_EQ(traffic_rows(key), 0);
  }
  EXPECT_TRUE(rules_to("block").empty());

  // A routing the check refuses deletes the row; the next apply stores the default one again.
  EXPECT_EQ(map_range("10.201.0.0/16", "out-a").json, kUpdated);
  check_refuses("bad source range");
  EXPECT_EQ(map_range("10.201.0.0/16", "block").json,
            refused("Rejected by sing-box: bad source range"));
  EXPECT_FALSE(range_row("10.201.0.0/16"));
  check_passes();
  EXPECT_EQ(post("/api/routing/rules/reorder").json, json({{"success", true}}));
  RouteReply list = get("/api/routing/ranges/list");
  EXPECT_EQ(list.json["ranges"][0]["target"], nullptr);
  EXPECT_EQ(list.json["ranges"][0]["is_active"], false);
  EXPECT_EQ(range_row("10.201.0.0/16")->target, "direct");
}

TEST_P(RoutingMappingsRoutesTest, AFailedTrafficForgetSpoilsNothing) {
  wireguard("wg1", "10.201.0.0/16", "Home");
  // A fresh range unrouted: its row is stored off, with the form's label.
  EXPECT_EQ(map_range("10.201.0.0/16", "", "Home office").json, kNotRouted);
  EXPECT_EQ(range_row("10.201.0.0/16")->label, "Home office");
  EXPECT_EQ(map_range("10.201.0.0/16", "direct").json, kUpdated);

  // The forget fails half-way (one of its tables is gone): the unrouting stands all the same.
  const std::string key = "range:wireguard:10.201.0.0/16";
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    tarvo::testing::store_traffic_source_rows(uow, key);
    db::execute(uow, "DROP TABLE routing_traffic_history");
  }));
  RouteReply reply = map_range("10.201.0.0/16", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, kNotRouted);
  core::RoutingRangeMapping row = *range_row("10.201.0.0/16");
  EXPECT_EQ(row.is_active, false);
  EXPECT_EQ(row.target, "");
  // The forget is undone as a whole: the figures of the other tables stay.
  db::UnitOfWork uow(database());
  EXPECT_EQ(core::routing_traffic_totals().count(uow, "WHERE source_key = :k", {{"k", key}}), 1);
}

TEST_P(RoutingMappingsRoutesTest, OnlyTheMainAdmin) {
  for (const char* path : {"/api/routing/mappings/list", "/api/routing/ranges/list"}) {
    RouteReply refused = call("GET", path, nullptr);
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(refused.json, nullptr);
  }
  int64_t id = inbound("plain", "vless", {});
  for (const char* path : {"/api/routing/mappings/set", "/api/routing/ranges/set"}) {
    EXPECT_EQ(call("POST", path, seller(sub_admin()), {{"singbox_inbound_id", "1"}}).status, 302);
    EXPECT_EQ(send("POST", path, admin(), "target=direct", kForm, false).status, 403);
  }
  EXPECT_EQ(map_inbound(std::to_string(id), "direct").json, kUpdated);
}

TARVO_ON_BOTH_ENGINES(RoutingMappingsRoutesTest);

}  // namespace
}  // namespace tarvo::app
