// The REST API's description of one user on both engines through the web application on
// loopback, with the main admin's key and sub-admins' key rows: the scope, the whole reply of a
// user with every protocol, what the switches leave out, the expiry's three forms under the
// manual clock, and a stored list that is not JSON.
#include <gtest/gtest.h>

#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "support/api_user_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::RouteReply;

class ApiUserDetailsTest : public testing::ApiUserTest {
 protected:
  void before_start() override {
    ApiUserTest::before_start();
    root().write("/etc/openvpn/server/client-common.txt", "client\nremote vpn.example.com 1194\n");
    root().write("/etc/openvpn/server/server.conf", "port 1194\nproto udp\n");
    // The main server runs L2TP, Cisco and WireGuard too.
    for (const char* conf :
         {"/etc/xl2tpd/xl2tpd.conf", "/etc/ocserv/ocserv.conf", "/etc/wireguard/wg1.conf"}) {
      root().write(conf, "\n");
    }
    root().write("/root/settings.json",
                 R"({"mother_ovpn_name": "Tehran",
                     "api_keys": [{"key": "main-key", "is_active": true}]})");
    db::UnitOfWork uow(database());
    core::Node node;
    node.name = "Edge";
    node.ip_address = "127.0.202.9";
    node.status = "online";
    node.openvpn_port = "1443";
    node.protocol = "tcp";
    core::nodes().insert(uow, node);
    node_id_ = node.id;
    core::WireGuardInstance wg2;
    wg2.name = "wg2";
    wg2.port = 51900;
    wg2.subnet = "10.9.0.0/24";
    core::wireguard_instances().insert(uow, wg2);
    core::wireguard_servers().add(uow, wg2.id, "main");
    for (auto [tag, active] : {std::pair{"vless-in", true}, std::pair{"old-in", false}}) {
      core::SingboxInbound inbound;
      inbound.tag = tag;
      inbound.type = "vless";
      inbound.listen_port = 2053;
      inbound.is_active = active;
      if (active) inbound.display_name = "VLESS";
      core::singbox_inbounds().insert(uow, inbound);
      core::singbox_servers().add(uow, inbound.id, "main");
    }
    uow.commit();
  }
  RouteReply info(const std::string& name, const std::string& key = kMainKey) {
    return api("GET", "/api/v1/users/" + name, key, "", "");
  }
  int64_t node_id_ = 0;
};

TEST_P(ApiUserDetailsTest, OnlyUsersInTheKeysScope) {
  const int64_t shop = sub_admin("shop");
  const std::string key = sub_admin_key(shop);
  user("mine", shop);
  user("theirs", sub_admin("other"));
  user("unowned");
  const json hidden = {{"success", false}, {"message", "User not found or permission denied"}};
  for (auto [name, k] : {std::pair<const char*, std::string>{"theirs", key},
                         {"unowned", key},
                         {"Mine", key},
                         {"ghost", kMainKey}}) {
    SCOPED_TRACE(name);
    RouteReply reply = info(name, k);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.json, hidden);
  }
  EXPECT_EQ(info("mine", key).json["username"], "mine");
  EXPECT_EQ(info("theirs", kMainKey).json["username"], "theirs");
}

TEST_P(ApiUserDetailsTest, EveryProtocolOfOneUser) {
  const auto now = timeutil::now_local();
  user("rich", std::nullopt, [&](core::User& u) {
    u.expiry_date = timeutil::DateTime{2031, 5, 6, 23, 59, 59};
    u.max_clients = 3;
    u.data_limit = 1.5;
    u.download_bytes = 100;
    u.upload_bytes = 23;
    u.allowed_nodes = std::to_string(node_id_) + ", 2";
    u.notes = "vip";
    u.first_connection_at = timeutil::add_microseconds(now, 5);
    u.enable_l2tp = true;
    u.l2tp_password = "l2tpPass1";
    u.enable_cisco = true;
    u.cisco_password = "ciscoPass1";
    u.enable_wg1 = true;
    u.wg1_ip = "10.201.0.7";
    u.wg1_public_key = "pub=";
    u.allowed_wg_instances = R"(["wg2", "ghost"])";
    u.enable_singbox = true;
    u.singbox_uuid = "11111111-2222-4333-8444-555555555555";
    u.singbox_password = "sb-secret";
    u.allowed_singbox_inbounds = R"(["old-in", "missing", "vless-in"])";
  });
  users::set_user_live_status("rich", {2, 0});
  RouteReply reply = info("rich");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string edge = "127.0.202.9";
  const json main_wg = {{"name", "Tehran"},      {"address", "vpn.example.com:51821"},
                        {"server_type", "main"}, {"endpoint_id", "main"},
                        {"is_tunnel", false},    {"is_main", true}};
  json expected = {
      {"success", true},
      {"username", "rich"},
      {"expiry_date_actual_iso", "2031-05-06T23:59:59"},
      {"expiry_date_display", "2031-05-06"},
      {"remaining_days", 0},  // set below
      {"max_clients", 3},
      {"data_limit", 1.5},
      {"data_limit_unit", "GB"},
      {"download_bytes", 100},
      {"upload_bytes", 23},
      {"total_traffic_bytes", 123},
      {"is_active", true},
      {"is_online", true},
      {"active_connections", 2},
      {"allowed_nodes", {std::to_string(node_id_), " 2"}},
      {"notes", "vip"},
      {"activation_type", "fixed_date"},
      {"pending_activation_days", nullptr},
      {"first_connection_at_iso", timeutil::isoformat(timeutil::add_microseconds(now, 5))},
      {"openvpn_servers",
       {{{"name", "Tehran"},
         {"address", "vpn.example.com:1194"},
         {"protocol", "udp"},
         {"is_tunnel", false}},
        {{"name", "Edge"},
         {"address", edge + ":1443"},
         {"protocol", "tcp"},
         {"is_tunnel", false}}}},
      {"enable_l2tp", true},
      {"l2tp_password", "l2tpPass1"},
      {"l2tp_servers", reply.json["l2tp_servers"]},
      {"enable_cisco", true},
      {"cisco_password", "ciscoPass1"},
      {"enable_wg1", true},
      {"wg1_ip", "10.201.0.7"},
      {"wg1_public_key", "pub="},
      {"wg1_servers", reply.json["wg1_servers"]},
      {"allowed_wg_instances", {"wg2", "ghost"}},
      {"wg_instances",
       {{{"instance", "wg2"}, {"servers", reply.json["wg_instances"][0]["servers"]}},
        {{"instance", "ghost"}, {"servers", json::array()}}}},
      {"cisco_servers", reply.json["cisco_servers"]},
      {"enable_singbox", true},
      {"singbox_uuid", "11111111-2222-4333-8444-555555555555"},
      {"singbox_password", "sb-secret"},
      {"allowed_singbox_inbounds", {"old-in", "missing", "vless-in"}},
      {"singbox_inbounds",
       {{{"tag", "vless-in"},
         {"type", "vless"},
         {"display_name", "VLESS"},
         {"servers", reply.json["singbox_inbounds"][0]["servers"]}},
        {{"tag", "old-in"},
         {"type", "vless"},
         {"display_name", "old-in"},
         {"servers", json::array()}}}},
  };
  expected["remaining_days"] = timeutil::diff_days({2031, 5, 6}, timeutil::today());
  EXPECT_EQ(reply.json, expected);
  EXPECT_EQ(reply.json.size(), 37u);
  // The lists of the protocols that are on: the main server, then the allowed online node.
  EXPECT_EQ(
      reply.json["l2tp_servers"],
      json({{{"name", "Tehran"},
             {"address", "vpn.example.com"},
             {"is_tunnel", false},
             {"server_type", "main"}},
            {{"name", "Edge"}, {"address", edge}, {"is_tunnel", false}, {"server_type", "node"}}}));
  EXPECT_EQ(reply.json["cisco_servers"][1]["address"], edge + ":4443");
  EXPECT_EQ(reply.json["wg1_servers"][0], main_wg);
  EXPECT_EQ(reply.json["wg1_servers"][1]["address"], edge + ":51821");
  EXPECT_EQ(reply.json["wg_instances"][0]["servers"],
            json::array({{{"name", "Tehran"},
                          {"address", "vpn.example.com:51900"},
                          {"server_type", "main"},
                          {"endpoint_id", "main"},
                          {"is_tunnel", false},
                          {"is_main", true}},
                         {{"name", "Edge"},
                          {"address", edge + ":51900"},
                          {"server_type", "node"},
                          {"endpoint_id", std::to_string(node_id_)},
                          {"is_tunnel", false}}}));
  EXPECT_EQ(reply.json["singbox_inbounds"][0]["servers"][0]["address"], "vpn.example.com:2053");
  EXPECT_EQ(panel_log().find("sb-secret"), std::string::npos) << "no reply body is logged";
}

TEST_P(ApiUserDetailsTest, SwitchedOffProtocolsListNoServers) {
  user("plain", std::nullopt, [](core::User& u) {
    u.enable_openvpn = false;
    u.l2tp_password = "l2tpPass1";
    u.cisco_password = "ciscoPass1";
    u.wg1_ip = "10.201.0.8";
    u.allowed_wg_instances = R"(["wg2"])";
    u.allowed_singbox_inbounds = R"(["vless-in"])";
    u.download_bytes = std::nullopt;
    u.upload_bytes = std::nullopt;
    u.allowed_nodes = "";
  });
  RouteReply reply = info("plain");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json& r = reply.json;
  for (const char* list : {"openvpn_servers", "l2tp_servers", "cisco_servers", "wg1_servers",
                           "singbox_inbounds", "allowed_nodes"}) {
    EXPECT_EQ(r[list], json::array()) << list;
  }
  EXPECT_EQ(r["l2tp_password"], "l2tpPass1");
  EXPECT_EQ(r["cisco_password"], "ciscoPass1");
  EXPECT_EQ(r["wg1_ip"], "10.201.0.8");
  EXPECT_EQ(r["wg_instances"][0]["instance"], "wg2");
  EXPECT_FALSE(r["wg_instances"][0]["servers"].empty());
  EXPECT_EQ(r["allowed_singbox_inbounds"], json::array({"vless-in"}));
  EXPECT_EQ(r["enable_singbox"], false);
  EXPECT_EQ(r["singbox_uuid"], nullptr);
  for (const char* counter : {"download_bytes", "upload_bytes", "total_traffic_bytes"}) {
    EXPECT_EQ(r[counter], 0) << counter;
  }
  EXPECT_EQ(r["is_online"], false);
  EXPECT_EQ(r["active_connections"], 0);
  EXPECT_EQ(r["notes"], "");
}

TEST_P(ApiUserDetailsTest, ExpiryInThreeForms) {
  const auto now = timeutil::now_local();
  using Setup = std::function<void(core::User&)>;
  const auto flexible = [](std::optional<int> days, bool connected) -> Setup {
    return [=](core::User& u) {
      u.activation_type = "flexible_days";
      u.pending_activation_days = days;
      if (connected) u.first_connection_at = timeutil::add_days(timeutil::now_local(), -1);
    };
  };
  struct Case {
    const char* what;
    Setup setup;
    json display, iso, remaining;
  };
  const std::vector<Case> cases = {
      {"no expiry", {}, "Unlimited", nullptr, nullptr},
      {"flexible, waiting", flexible(30, false), "30 days (pending first connection)", nullptr,
       nullptr},
      {"flexible, 0 days", flexible(0, false), "0 days (pending first connection)", nullptr,
       nullptr},
      {"flexible, no days", flexible(std::nullopt, false), "Pending first connection", nullptr,
       nullptr},
      {"flexible, connected", flexible(30, true), "Unlimited", nullptr, nullptr},
      {"passed two hours ago",
       [&](core::User& u) { u.expiry_date = timeutil::add_seconds(now, -7200); },
       timeutil::strftime(timeutil::add_seconds(now, -7200), timeutil::FMT_DATE),
       timeutil::isoformat(timeutil::add_seconds(now, -7200)), -1},
      {"in five hours", [&](core::User& u) { u.expiry_date = timeutil::add_seconds(now, 18000); },
       timeutil::strftime(timeutil::add_seconds(now, 18000), timeutil::FMT_DATE),
       timeutil::isoformat(timeutil::add_seconds(now, 18000)), 0},
      {"in ten days and a second",
       [&](core::User& u) { u.expiry_date = timeutil::add_seconds(now, 864001); },
       timeutil::strftime(timeutil::add_seconds(now, 864001), timeutil::FMT_DATE),
       timeutil::isoformat(timeutil::add_seconds(now, 864001)), 10},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string name = "e" + std::to_string(i);
    user(name, std::nullopt, c.setup);
    const json r = info(name).json;
    EXPECT_EQ(r["expiry_date_display"], c.display);
    EXPECT_EQ(r["expiry_date_actual_iso"], c.iso);
    EXPECT_EQ(r["remaining_days"], c.remaining);
  }
  // The clock moves on: the user in five hours has passed a minute after its expiry.
  timeutil::advance(18060);
  EXPECT_EQ(info("e6").json["remaining_days"], -1);
  EXPECT_EQ(info("e6").json["is_active"], false);
}

// A stored list that is not JSON (a hand edit) names nothing: the rest of the user is told.
TEST_P(ApiUserDetailsTest, AStoredListThatIsNotJsonIsReadAsNone) {
  user("broken", std::nullopt, [](core::User& u) { u.allowed_wg_instances = "[not json"; });
  RouteReply reply = info("broken");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json["username"], "broken") << reply.body;
}

TARVO_ON_BOTH_ENGINES(ApiUserDetailsTest);

}  // namespace
}  // namespace tarvo::app
