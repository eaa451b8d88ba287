// A user's download options and the catalogue of selectable servers through the web
// application on both engines, over loopback: who may read them, every member of the options
// with the switches and permission lists that decide them, the credentials made on the way, and
// the API-key refusals of the catalogue.
#include <gtest/gtest.h>

#include "core/model/servers.hpp"
#include "support/user_route_fixture.hpp"
#include "users/subscription_token.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using testing::RouteReply;

constexpr const char* UUID = "11111111-2222-4333-8444-555555555555";
constexpr const char* PASSWORD = "c2VjcmV0LXBhc3N3b3JkMTI";

class DownloadOptionsTest : public testing::UserRouteTest {
 protected:
  void before_start() override {
    root().write("/etc/openvpn/server/client-common.txt", "client\nremote vpn.example.com 1194\n");
    root().write("/etc/openvpn/server/server.conf", "port 1194\nproto udp\n");
    root().write("/etc/ipsec.secrets", "# keys\n%any %any : PSK \"first\"\n: PSK \"second\"\n");
    // The main server runs L2TP, Cisco and WireGuard too.
    for (const char* conf :
         {"/etc/xl2tpd/xl2tpd.conf", "/etc/ocserv/ocserv.conf", "/etc/wireguard/wg1.conf"}) {
      root().write(conf, "\n");
    }
    root().write("/root/settings.json",
                 R"({"mother_ovpn_name": "Tehran", "wg1_display_name": "WG Main",
                     "l2tp_default_psk": "settings-psk", "subscription_port": 2096,
                     "subscription_domain": "sub.example.com",
                     "api_keys": [{"key": "main-key", "is_active": true}]})");
    db::UnitOfWork uow(database());
    for (auto [tag, type, active] :
         {std::tuple{"vless-in", "vless", true}, std::tuple{"trojan-in", "trojan", true},
          std::tuple{"old-in", "vless", false}}) {
      core::SingboxInbound inbound;
      inbound.tag = tag;
      inbound.type = type;
      inbound.listen_port = 2053;
      inbound.is_active = active;
      if (inbound.tag == "vless-in") inbound.display_name = "VLESS";
      core::singbox_inbounds().insert(uow, inbound);
      core::singbox_servers().add(uow, inbound.id, "main");
    }
    for (auto [name, port, active] :
         {std::tuple{"wg2", 51900, true}, std::tuple{"wg3", 51901, false}}) {
      core::WireGuardInstance instance;
      instance.name = name;
      instance.port = port;
      instance.subnet = "10.9." + std::to_string(port % 100) + ".0/24";
      instance.is_active = active;
      core::wireguard_instances().insert(uow, instance);
      core::wireguard_servers().add(uow, instance.id, "main");
    }
    uow.commit();
  }
  // alice: Cisco on, L2TP off, every permission list naming what exists and what does not.
  core::User alice(const std::function<void(core::User&)>& edit = {}) {
    return user("alice", std::nullopt, [&](core::User& u) {
      u.enable_cisco = true;
      u.cisco_password = "ciscopw";
      u.enable_singbox = true;
      u.allowed_singbox_inbounds = R"(["trojan-in", "ghost-in", "old-in", "vless-in"])";
      u.singbox_uuid = UUID;
      u.singbox_password = std::string(PASSWORD) + "=";
      u.allowed_wg_instances = R"(["wg1", "wg3", "ghost", "wg2"])";
      u.token_salt = "pepper";
      if (edit) edit(u);
    });
  }
  std::string token_of(const std::string& name) {
    return users::generate_obfuscated_token(kSecret, name, reload(name).token_salt);
  }
  RouteReply options(const std::string& name, const Json& session = admin()) {
    return call("GET", "/get_download_options/" + name, session);
  }
  RouteReply selectable(const std::string& key) {
    return send_with_key("/api/v1/public/all_selectable_servers", key);
  }
};

TEST_P(DownloadOptionsTest, WhoMayRead) {
  const int64_t shop = sub_admin();
  const int64_t other = sub_admin();
  user("mine", shop);
  user("theirs", other);
  user("nobodys");
  const char* hidden = "User not found or permission denied";
  struct Case {
    const char* name;
    Json session;
    const char* user;
    int status;
    const char* message;  // null: the options
  };
  const Case cases[] = {
      {"the main admin, any user", admin(), "theirs", 200, nullptr},
      {"a sub-admin, its own user", seller(shop), "mine", 200, nullptr},
      {"the main admin, unknown name", admin(), "ghost", 404, hidden},
      {"the main admin, name differing in case", admin(), "Mine", 404, hidden},
      {"a sub-admin, another owner's user", seller(shop), "theirs", 404, hidden},
      {"a sub-admin, an owner-less user", seller(shop), "nobodys", 404, hidden},
      {"another role, a user",
       {{"logged_in", true}, {"user_role", "viewer"}},
       "mine",
       403,
       "Permission denied"},
      {"no role, an unknown name", {{"logged_in", true}}, "ghost", 403, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = options(c.user, c.session);
    EXPECT_EQ(reply.status, c.status);
    if (c.message) {
      EXPECT_EQ(reply.json, json({{"success", false}, {"message", c.message}}));
    } else {
      EXPECT_EQ(reply.json["username"], c.user);
    }
  }
  EXPECT_EQ(options("mine", nullptr).status, 302);
}

TEST_P(DownloadOptionsTest, EveryProtocolOfOneUser) {
  alice();
  RouteReply reply = options("alice");
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::vector<std::string> keys;
  const Json in_order = reply.in_order();
  for (const auto& [key, value] : in_order.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cisco", "download_token", "groups", "l2tp",
                                            "offline_nodes", "openvpn_enabled", "singbox",
                                            "singbox_enabled", "subscription_url", "success",
                                            "username", "wg_instances", "wireguard"}));
  const json& r = reply.json;
  const std::string token = token_of("alice");
  EXPECT_EQ(r["download_token"], token);
  EXPECT_EQ(r["openvpn_enabled"], true);
  ASSERT_FALSE(r["groups"].empty());
  EXPECT_EQ(r["groups"][0]["endpoints"][0]["type"], "main_config");
  // L2TP off: the credentials and the first key of the secrets file, no servers.
  EXPECT_EQ(r["l2tp"], json({{"enabled", false},
                             {"username", "alice"},
                             {"password", ""},
                             {"psk", "first"},
                             {"servers", json::array()}}));
  EXPECT_EQ(r["cisco"]["password"], "ciscopw");
  ASSERT_EQ(r["cisco"]["servers"].size(), 1u);
  EXPECT_EQ(r["cisco"]["servers"][0]["address"], "vpn.example.com:4443");
  EXPECT_EQ(r["wireguard"],
            json({{"enabled", false}, {"display_name", "WG Main"}, {"servers", json::array()}}));
  EXPECT_FALSE(reload("alice").wg1_private_key.has_value());
  // Instances from the permission list alone, wg1 off or not.
  ASSERT_EQ(r["wg_instances"].size(), 1u);
  const json& wg2 = r["wg_instances"][0];
  EXPECT_EQ(wg2["name"], "wg2");
  EXPECT_EQ(wg2["display_name"], "wg2");
  EXPECT_EQ(wg2["enabled"], true);
  ASSERT_FALSE(wg2["servers"].empty());
  EXPECT_EQ(wg2["servers"][0]["download_url"],
            "/download_wg_instance/wg2/" + token + "/alice/main/main");
  EXPECT_NE(root().read("/etc/wireguard/wg2_peers.json").find("alice"), std::string::npos)
      << "the instance's credentials are stored";
  // Inbounds in the user's order, each link with its own credential.
  ASSERT_EQ(r["singbox"].size(), 2u);
  EXPECT_EQ(r["singbox"][0]["tag"], "trojan-in");
  EXPECT_EQ(r["singbox"][0]["display_name"], "trojan-in");
  EXPECT_EQ(r["singbox"][0]["type"], "trojan");
  const std::string trojan = r["singbox"][0]["servers"][0]["share_link"];
  EXPECT_EQ(trojan.rfind("trojan://", 0), 0u) << trojan;
  EXPECT_NE(trojan.find(PASSWORD), std::string::npos) << trojan;
  EXPECT_EQ(r["singbox"][1]["display_name"], "VLESS");
  EXPECT_EQ(
      r["singbox"][1]["servers"][0]["share_link"],
      std::string("vless://") + UUID + "@vpn.example.com:2053?type=tcp&security=none#alice-VLESS");
  EXPECT_EQ(r["subscription_url"], "http://sub.example.com:2096/sub/" + token + "/alice");
}

TEST_P(DownloadOptionsTest, SwitchesAndCredentials) {
  // wg1 on with its keys in place: its endpoints with their links.
  alice([](core::User& u) {
    u.enable_wg1 = true;
    u.wg1_private_key = "priv";
    u.wg1_public_key = "pub";
    u.wg1_ip = "10.201.0.9";
    u.enable_l2tp = true;
    u.l2tp_password = "l2pw";
    u.enable_cisco = false;
    u.allowed_wg_instances = std::nullopt;
  });
  json r = options("alice").json;
  EXPECT_EQ(r["l2tp"]["password"], "l2pw");
  EXPECT_FALSE(r["l2tp"]["servers"].empty());
  EXPECT_EQ(r["cisco"]["servers"], json::array());
  EXPECT_EQ(r["wg_instances"], json::array());
  ASSERT_FALSE(r["wireguard"]["servers"].empty());
  EXPECT_EQ(r["wireguard"]["servers"][0]["download_url"],
            "/download_wg1/" + token_of("alice") + "/alice/main/main");

  // sing-box off, or on with nothing allowed: no inbounds and no credentials made.
  for (auto [on, allowed] : {std::pair<bool, std::optional<std::string>>{false, R"(["vless-in"])"},
                             {true, std::nullopt},
                             {true, ""}}) {
    const std::string name = "sb" + std::to_string(made_++);
    user(name, std::nullopt, [&](core::User& u) {
      u.enable_singbox = on;
      u.allowed_singbox_inbounds = allowed;
    });
    SCOPED_TRACE(name);
    RouteReply reply = options(name);
    EXPECT_EQ(reply.json["singbox"], json::array());
    EXPECT_EQ(reply.json["singbox_enabled"], on);
    EXPECT_FALSE(reload(name).singbox_uuid.has_value());
  }
  // sing-box on with a list: the missing credentials are made and stored before the links.
  user("fresh", std::nullopt, [](core::User& u) {
    u.enable_singbox = true;
    u.allowed_singbox_inbounds = R"(["vless-in"])";
  });
  r = options("fresh").json;
  const std::optional<std::string> uuid = reload("fresh").singbox_uuid;
  ASSERT_TRUE(uuid.has_value());
  EXPECT_NE(r["singbox"][0]["servers"][0]["share_link"].get<std::string>().find(*uuid),
            std::string::npos);
}

TEST_P(DownloadOptionsTest, FailuresOfTheLists) {
  // No subscription port anywhere (a unit that names none): the URL cannot be made, the options
  // still come.
  root().write("/root/settings.json", "{}");
  root().write("/etc/systemd/system/tarvocore.service", "[Service]\n");
  alice();
  RouteReply reply = options("alice");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json["subscription_url"], "");
  // A permission list that is not JSON (a hand edit) offers none: the other options still come.
  user("broken", std::nullopt, [](core::User& u) { u.allowed_wg_instances = "not json"; });
  reply = options("broken");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json["success"], true) << reply.body;
}

TEST_P(DownloadOptionsTest, SelectableServersForMainAdminKeys) {
  const int64_t shop = sub_admin();
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::SubAdminApiKey key;
    key.key = "seller-key";
    key.sub_admin_id = shop;
    core::sub_admin_api_keys().insert(uow, key);
  }));
  RouteReply reply = selectable("main-key");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json,
            json({{"success", true},
                  {"servers",
                   json::array({{{"id", "main_config_0"}, {"name", "Tehran - Direct (Main)"}}})}}));
  reply = selectable("seller-key");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.json, json({{"success", false},
                              {"message", "Permission denied: Main admin API key required."}}));
  EXPECT_EQ(selectable("").status, 401);
  EXPECT_EQ(selectable("wrong").status, 403);

  root().write("/root/settings.json",
               R"({"show_mother_main_config": false,
                   "api_keys": [{"key": "main-key", "is_active": true}]})");
  EXPECT_EQ(selectable("main-key").json, json({{"success", true}, {"servers", json::array()}}));
  root().write("/root/settings.json",
               R"({"tunnel_profiles": [{"name": "No id"}],
                   "api_keys": [{"key": "main-key", "is_active": true}]})");
  // A tunnel profile without an id (a hand edit) is passed over and named once.
  reply = selectable("main-key");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.json,
      json({{"success", true},
            {"servers",
             json::array({{{"id", "main_config_0"}, {"name", "main server - Direct (Main)"}}})}}));
  EXPECT_NE(panel_log().find("The settings' tunnel_profiles holds an entry without an id"),
            std::string::npos);
}

TARVO_ON_BOTH_ENGINES(DownloadOptionsTest);

}  // namespace
}  // namespace tarvo::app
