// The router traffic page's reads on both engines over loopback: the monitor's snapshot as it
// stands (its own keys, not the source list's), the source list of main-server inbounds and valid
// client ranges, and the main-admin guard on every traffic endpoint.
#include <gtest/gtest.h>

#include "routing_traffic_fixture.hpp"
#include "support/routing_traffic_rows.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::RouteReply;

class RoutingTrafficReadsTest : public testing::RoutingTrafficRouteTest {
 protected:
  int64_t inbound(const std::string& tag, const std::string& type, bool active,
                  const std::vector<std::string>& servers = {}) {
    int64_t id = 0;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      id = tarvo::testing::store_singbox_inbound(uow, tag, type, 20000 + ++made_, servers, active);
    }));
    return id;
  }
  void wg_range(const std::string& name, const std::string& subnet) {
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      tarvo::testing::store_wireguard_range(uow, name, 51820 + ++made_, subnet);
    }));
  }
};

TEST_P(RoutingTrafficReadsTest, SnapshotHoldsTheMonitorsKeysAndTheirSums) {
  RouteReply empty = get("/api/routing/traffic");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, R"({"total":{"speed_dl":0.0,"speed_ul":0.0,"total_dl":0,"total_ul":0}})"
                        "\n");

  // Totals without speeds, speeds without totals, and a key no source list shows any more.
  with_memory([](core::RoutingTrafficMemory& m) {
    m.totals["inbound:1"] = {1000, 200};
    m.totals["range:wireguard:10.8.0.0/24"] = {5, 7};
    m.live["range:wireguard:10.8.0.0/24"] = {1.5, 0.25};
    m.live["inbound:9"] = {2.0, 3.0};
  });
  RouteReply full = get("/api/routing/traffic");
  EXPECT_EQ(
      full.json,
      json({{"inbound:1",
             {{"total_dl", 1000}, {"total_ul", 200}, {"speed_dl", 0.0}, {"speed_ul", 0.0}}},
            {"range:wireguard:10.8.0.0/24",
             {{"total_dl", 5}, {"total_ul", 7}, {"speed_dl", 1.5}, {"speed_ul", 0.25}}},
            {"inbound:9", {{"total_dl", 0}, {"total_ul", 0}, {"speed_dl", 2.0}, {"speed_ul", 3.0}}},
            {"total",
             {{"total_dl", 1005}, {"total_ul", 207}, {"speed_dl", 3.5}, {"speed_ul", 3.25}}}}));
  EXPECT_FALSE(full.json.contains("success"));
}

TEST_P(RoutingTrafficReadsTest, SourcesAreMainServerInboundsThenValidRanges) {
  EXPECT_EQ(get("/api/routing/traffic/sources").json, json::array());
  const int64_t plain = inbound("in-plain", "vless", true);
  inbound("in-nodes", "trojan", true, {"node_3"});
  const int64_t off = inbound("in-off", "tuic", false);
  wg_range("wg1", "10.8.0.1/24");
  wg_range("wg2", "not a range");
  RouteReply reply = get("/api/routing/traffic/sources");
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(reply.json.is_array()) << reply.body;
  ASSERT_GE(reply.json.size(), 3u) << reply.body;
  EXPECT_EQ(
      reply.json[0],
      json({{"key", "inbound:" + std::to_string(plain)}, {"label", "in-plain"}, {"sub", "vless"}}));
  EXPECT_EQ(
      reply.json[1],
      json({{"key", "inbound:" + std::to_string(off)}, {"label", "in-off"}, {"sub", "tuic"}}));
  bool wg1 = false;
  for (const json& source : reply.json) {
    EXPECT_EQ(source.size(), 3u) << source.dump();
    EXPECT_EQ(source["key"].get<std::string>().find("not a range"), std::string::npos);
    if (source["key"] == "range:wireguard:10.8.0.1/24") {
      wg1 = true;
      EXPECT_EQ(source["sub"], "10.8.0.1/24");
    }
  }
  EXPECT_TRUE(wg1) << reply.body;
}

TEST_P(RoutingTrafficReadsTest, OnlyTheMainAdminReachesTheTrafficEndpoints) {
  const int64_t shop = sub_admin();
  for (const char* path :
       {"/api/routing/traffic", "/api/routing/traffic/sources", "/api/routing/traffic/chart",
        "/api/routing/traffic/report?start=2024-01-01&end=2024-01-02"}) {
    SCOPED_TRACE(path);
    for (const pyjson::Json& session : {pyjson::Json(nullptr), seller(shop)}) {
      RouteReply reply = send("GET", path, session);
      EXPECT_EQ(reply.status, 302);
      EXPECT_NE(reply.location.find("login"), std::string::npos) << reply.location;
      EXPECT_TRUE(reply.json.is_null()) << reply.body;
    }
    EXPECT_EQ(get(path).status, 200);
    EXPECT_EQ(send("POST", path, admin()).status, 405);
  }
}

}  // namespace

TARVO_ON_BOTH_ENGINES(RoutingTrafficReadsTest);

}  // namespace tarvo::app
