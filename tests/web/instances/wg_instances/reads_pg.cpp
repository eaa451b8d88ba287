// The reads of the WireGuard instance API on both engines over loopback: the instance record
// (keys in order, stored values unchanged, the server display entries), the lists and single
// reads with their API-key twins, the choices of a session and of a key, and the subnet
// suggestion.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "web/instances/wg_instances/record.hpp"
#include "wg_instance_api_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::RouteReply;

class WgInstanceReadsTest : public testing::WgInstanceApiTest {};

TEST_P(WgInstanceReadsTest, RecordsListEveryRowByNameWithTheirServers) {
  EXPECT_EQ(as_admin("GET", "/api/v1/wireguard/instances").json,
            json({{"success", true}, {"instances", json::array()}}));
  const int64_t berlin = node("Berlin", agent_address(1));
  default_instance();
  const core::WireGuardInstance wg2 =
      instance("wg2", 51822, {"main", node_key(berlin), "node_999", "node_", "node_x"},
               [](core::WireGuardInstance& w) {
                 w.is_active = false;
                 w.display_name = "";
                 w.dns.reset();
                 w.allowed_ips.reset();
                 w.keepalive.reset();
               });
  instance("wg10", 51830, {}, [](core::WireGuardInstance& w) { w.mtu = 1280; });

  RouteReply list = as_admin("GET", "/api/v1/wireguard/instances");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  for (const auto& record : list.json["instances"]) names.push_back(record["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"wg1", "wg10", "wg2"}));

  RouteReply one = as_admin("GET", path_of(wg2.id));
  ASSERT_EQ(one.status, 200);
  const std::vector<std::string> servers = servers_of(wg2.id);
  json display = json::array();
  for (const std::string& server : servers) {
    std::string name = server == "main"             ? "Main Server"
                       : server == node_key(berlin) ? "Node: Berlin"
                                                    : server;
    display.push_back({{"id", server}, {"name", name}});
  }
  // The record's own order (the framework writes the keys of a reply sorted).
  {
    db::UnitOfWork uow(database());
    const pyjson::Json record = web::wg_instance_to_dict(uow, wg2);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "name", "port", "subnet", "is_active", "is_default", "display_name",
                        "dns", "mtu", "allowed_ips", "keepalive", "servers", "servers_display"}));
  }
  EXPECT_EQ(one.json, json({{"success", true},
                            {"instance",
                             {{"id", wg2.id},
                              {"name", "wg2"},
                              {"port", 51822},
                              {"subnet", "10.22.0.0/16"},
                              {"is_active", false},
                              {"is_default", false},
                              {"display_name", ""},
                              {"dns", nullptr},
                              {"mtu", nullptr},
                              {"allowed_ips", nullptr},
                              {"keepalive", nullptr},
                              {"servers", servers},
                              {"servers_display", display}}}}));
  EXPECT_EQ(servers.size(), 5u);

  // A renamed node shows its new name; the API-key twins answer the same for the main key.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow, "UPDATE node SET name = 'Paris' WHERE id = :i", {{"i", berlin}});
  }));
  RouteReply twin = with_key("GET", public_path_of(wg2.id), kMainKey);
  EXPECT_NE(twin.body.find("Node: Paris"), std::string::npos);
  one = as_admin("GET", path_of(wg2.id));
  EXPECT_EQ(twin.body, one.body);
  // The main admin's list also says where each instance is up and where its node is offline:
  // the default interface on every node and on the main server once WireGuard is set up on it,
  // another on the servers it was put on (those that no longer exist left out); the API-key twin
  // lists the records alone.
  json admin_list = as_admin("GET", "/api/v1/wireguard/instances").json;
  json public_list = with_key("GET", "/api/v1/public/wireguard/instances", kMainKey).json;
  const json paris = {{"id", node_key(berlin)}, {"name", "Node: Paris"}};
  const json main = {{"id", "main"}, {"name", "Main Server"}};
  const auto places = [&](const json& list) {
    json out = json::object();
    for (const json& record : list["instances"]) {
      out[record["name"].get<std::string>()] = {record["runs_on"], record["offline_on"]};
    }
    return out;
  };
  ASSERT_EQ(admin_list["instances"][0]["name"], "wg1");
  EXPECT_EQ(admin_list["instances"][0]["set_up_on_main"], false);
  EXPECT_EQ(places(admin_list), json({{"wg1", {{paris}, json::array()}},
                                      {"wg10", {json::array(), json::array()}},
                                      {"wg2", {{main, paris}, json::array()}}}));
  for (json& record : admin_list["instances"]) {
    record.erase("runs_on");
    record.erase("offline_on");
    EXPECT_EQ(record.erase("set_up_on_main"), record["name"] == "wg1" ? 1u : 0u);
  }
  EXPECT_EQ(public_list, admin_list);
  root().write("/etc/wireguard/wg1.conf", "[Interface]\n");
  admin_list = as_admin("GET", "/api/v1/wireguard/instances").json;
  EXPECT_EQ(admin_list["instances"][0]["set_up_on_main"], true);
  EXPECT_EQ(admin_list["instances"][0]["runs_on"], json::array({main, paris}));
  // The node offline: up nowhere but where the main server has it.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow, "UPDATE node SET status = 'offline' WHERE id = :i", {{"i", berlin}});
  }));
  std::filesystem::remove(root().path("/etc/wireguard/wg1.conf"));
  EXPECT_EQ(places(as_admin("GET", "/api/v1/wireguard/instances").json),
            json({{"wg1", {json::array(), {paris}}},
                  {"wg10", {json::array(), json::array()}},
                  {"wg2", {{main}, {paris}}}}));

  for (const std::string& path : {path_of(wg2.id + 100), public_path_of(wg2.id + 100)}) {
    RouteReply missing = path.starts_with("/api/v1/public") ? with_key("GET", path, kMainKey)
                                                            : as_admin("GET", path);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json, json({{"success", false}, {"message", "Instance not found"}}));
  }
}

// The session routes send anyone but the main admin to the login page; the twins refuse a
// sub-admin's key before anything is read; my_instances serves both kinds of key.
TEST_P(WgInstanceReadsTest, GuardsAndRoleTests) {
  const int64_t shop = sub_admin();
  const std::string shop_key = sub_admin_key(shop);
  for (const char* path : {"/api/v1/wireguard/instances", "/api/v1/wireguard/instances/1",
                           "/api/v1/wireguard/suggest_subnet"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(send("GET", path, nullptr).status, 302);
    EXPECT_EQ(send("GET", path, seller(shop)).status, 302);
  }
  EXPECT_EQ(send("GET", "/api/v1/wireguard/active_instances", nullptr).status, 302);
  for (const char* path :
       {"/api/v1/public/wireguard/instances", "/api/v1/public/wireguard/instances/999",
        "/api/v1/public/wireguard/suggest_subnet"}) {
    SCOPED_TRACE(path);
    RouteReply refused = with_key("GET", path, shop_key);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json, json({{"success", false}, {"message", "Permission denied"}}));
    EXPECT_EQ(with_key("GET", path, "").status, 401);
  }
  EXPECT_EQ(with_key("GET", "/api/v1/public/wireguard/my_instances", shop_key).json,
            json({{"success", true}, {"instances", json::array()}}));
  EXPECT_EQ(with_key("GET", "/api/v1/public/wireguard/my_instances", "").status, 401);
}

TEST_P(WgInstanceReadsTest, ChoicesFollowTheRoleAndThePermissionLists) {
  const core::WireGuardInstance wg1 = default_instance();
  const core::WireGuardInstance wg2 =
      instance("wg2", 51822, {}, [](core::WireGuardInstance& w) { w.display_name.reset(); });
  const core::WireGuardInstance wg3 = instance("wg3", 51823);
  instance("wg4", 51824, {}, [](core::WireGuardInstance& w) { w.is_active = false; });
  const int64_t with_default = sub_admin([](core::SubAdmin& s) {
    s.allow_wg1 = true;
    s.allowed_wg_instances = "";
  });
  const int64_t extras = sub_admin([](core::SubAdmin& s) {
    s.allow_wg1 = false;
    s.allowed_wg_instances = R"(["wg1", "wg3", "wg4", "wg9"])";
  });
  const int64_t broken = sub_admin([](core::SubAdmin& s) {
    s.allow_wg1 = false;
    s.allowed_wg_instances = "[not json";
  });
  auto choice = [](const core::WireGuardInstance& w, const std::string& display) {
    return json({{"id", w.id},
                 {"name", w.name},
                 {"display_name", display},
                 {"port", w.port},
                 {"is_default", w.is_default.value_or(false)}});
  };
  const json all = {choice(wg1, "WireGuard Default"), choice(wg2, "wg2"),
                    choice(wg3, "Display wg3")};
  struct Case {
    const char* who;
    pyjson::Json session;
    std::string key;
    json instances;
  };
  const Case cases[] = {
      {"main admin", admin(), kMainKey, all},
      {"default only", seller(with_default), sub_admin_key(with_default),
       json::array({choice(wg1, "WireGuard Default")})},
      {"extras only", seller(extras), sub_admin_key(extras),
       json::array({choice(wg3, "Display wg3")})},
      {"unreadable list", seller(broken), sub_admin_key(broken), json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    const json expected = {{"success", true}, {"instances", c.instances}};
    RouteReply session = send("GET", "/api/v1/wireguard/active_instances", c.session);
    EXPECT_EQ(session.status, 200);
    EXPECT_EQ(session.json, expected);
    EXPECT_EQ(with_key("GET", "/api/v1/public/wireguard/my_instances", c.key).json, expected);
  }
}

TEST_P(WgInstanceReadsTest, SuggestionIsTheFirstFreeSixteenFromTenTwoHundredTwo) {
  struct Case {
    const char* what;
    std::vector<std::string> subnets;
    const char* expected;  // null: none free
  };
  std::vector<std::string> up_to_253, all_taken;
  for (int octet = 202; octet <= 253; ++octet) {
    up_to_253.push_back("10." + std::to_string(octet) + ".0.0/16");
  }
  all_taken = up_to_253;
  all_taken.push_back("10.254.0.0/16");
  const Case cases[] = {
      {"no rows", {}, "10.202.0.0/16"},
      {"only the default range", {"10.201.0.0/16"}, "10.202.0.0/16"},
      {"two taken", {"10.202.0.0/16", "10.203.0.0/16"}, "10.204.0.0/16"},
      {"a gap reused", {"10.203.0.0/16"}, "10.202.0.0/16"},
      {"a smaller range inside", {"10.202.128.0/24"}, "10.203.0.0/16"},
      {"a wider range", {"10.200.0.0/14"}, "10.204.0.0/16"},
      {"host bits set", {"10.202.0.9/16", "10.203.0.0/255.255.0.0"}, "10.204.0.0/16"},
      {"IPv6 and text block nothing", {"fd00::/64", "not a network"}, "10.202.0.0/16"},
      {"only 254 free", up_to_253, "10.254.0.0/16"},
      {"every candidate taken", all_taken, nullptr},
      {"ten slash eight", {"10.0.0.0/8"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(
        accepted([](db::UnitOfWork& uow) { db::execute(uow, "DELETE FROM wireguard_instance"); }));
    int port = 52000;
    for (const std::string& subnet : c.subnets) {
      // Inactive rows block their range as well.
      instance("wg" + std::to_string(port), port, {}, [&](core::WireGuardInstance& w) {
        w.subnet = subnet;
        w.is_active = port % 2 == 0;
      });
      ++port;
    }
    RouteReply panel = as_admin("GET", "/api/v1/wireguard/suggest_subnet");
    RouteReply twin = with_key("GET", "/api/v1/public/wireguard/suggest_subnet", kMainKey);
    if (c.expected) {
      EXPECT_EQ(panel.status, 200);
      EXPECT_EQ(panel.json, json({{"success", true}, {"subnet", c.expected}}));
      EXPECT_EQ(twin.json, panel.json);
    } else {
      EXPECT_EQ(panel.status, 409);
      EXPECT_EQ(
          panel.json,
          json({{"success", false},
                {"message", "No free subnet found automatically. Please enter one manually."}}));
      EXPECT_EQ(twin.status, 409);
      EXPECT_EQ(twin.json, json({{"success", false},
                                 {"message",
                                  "No free subnet found automatically. Please provide one "
                                  "manually."}}));
    }
  }
}

TARVO_ON_BOTH_ENGINES(WgInstanceReadsTest);

}  // namespace
}  // namespace tarvo::app
