// A user's connection information from the REST API through the web application on both
// engines, over loopback: which keys reach which users, the reply of a user with every switch
// off, and a user with every protocol (OpenVPN links by group, endpoint and port with the user's
// token, L2TP and Cisco credentials, wg1 and instance configurations with their server keys and
// file names, sing-box share links), and a failure that keeps the credentials committed before it.
#include <gtest/gtest.h>

#include "core/model/servers.hpp"
#include "support/user_route_fixture.hpp"
#include "users/subscription_token.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using testing::RouteReply;

// Seeds a main server, a tunnel profile, two nodes, two sing-box inbounds and one extra WireGuard
// instance, then requests a user's links over HTTP and compares the JSON with values written out
// in the tests. The seeding runs first and fills node_ids_, which everything() and the tests index
// afterwards. A test then creates its users, calls links(), and where the request may store or log
// something, reads the row back with reload() or the log with panel_log(). Expected tokens are
// computed from the stored row, since the URLs carry them.
constexpr const char* UUID = "11111111-2222-4333-8444-555555555555";
constexpr const char* PASSWORD = "c2FakxU5AAIuf5H5b7KdAKC=";
constexpr const char* WG1_SERVER_KEY = "wg1ServerPublicKey0000000000000000000000000=";
constexpr const char* NODE_KEY = "nodeServerPublicKey000000000000000000000000=";
constexpr const char* WG2_SERVER_KEY = "wg2ServerPublicKey0000000000000000000000000=";

class ApiAllOvpnLinksTest : public testing::UserRouteTest {
 protected:
  void before_start() override {
    // The only host name seeded for the main server: the vpn.example.com expected later in the
    // Cisco, WireGuard and sing-box addresses comes from this remote line. The 1194 and udp in the
    // link names come from server.conf below.
    root().write("/etc/openvpn/server/client-common.txt", "client\nremote vpn.example.com 1194\n");
    root().write("/etc/openvpn/server/server.conf", "port 1194\nproto udp\n");
    // The secret holds quotes of its own and a second PSK line follows. Stopping at the next quote
    // would give "first " and running past the line would reach "second"; the expected value is
    // first "key". It must also win over the l2tp_default_psk in the settings below.
    root().write("/etc/ipsec.secrets",
                 "# keys\n%any %any : PSK \"first \"key\"\"\n: PSK \"second\"\n");
    // The main server runs L2TP, Cisco and WireGuard too.
    for (const char* conf :
         {"/etc/xl2tpd/xl2tpd.conf", "/etc/ocserv/ocserv.conf", "/etc/wireguard/wg1.conf"}) {
      // The files hold just a line feed, so they give no port: the 4443 and 51821 in the expected
      // addresses are not read from here.
      root().write(conf, "\n");
    }
    root().write("/etc/wireguard/wg1_privatekey", "wg1-private\n");
    // The line feed at the end must be trimmed when the key is read, as the exact comparison of
    // the wg1 configuration has a single line break between PublicKey and Endpoint.
    root().write("/etc/wireguard/wg1_publickey", std::string(WG1_SERVER_KEY) + "\n");
    root().write("/etc/wireguard/wg2_publickey", std::string(WG2_SERVER_KEY) + "\n");
    // The colon and the space in "Tehran: Main" exercise the cleaning of file names. Profile id 7
    // returns in the tunnel's URLs, and show_wg1 false takes the tunnel out of the wg1 servers
    // while it still counts for L2TP.
    root().write("/root/settings.json",
                 R"({"mother_ovpn_name": "Tehran: Main", "wg1_display_name": "WG Main",
                     "l2tp_default_psk": "settings-psk",
                     "multi_server_config": {"enabled": true},
                     "tunnel_profiles": [{"id": 7, "name": "Fast Route",
                                          "address": "tun.example.com", "show_wg1": false}],
                     "api_keys": [{"key": "main-key", "is_active": true}]})");
    db::UnitOfWork uow(database());
    core::PortProtocol extra;
    extra.public_port = 443;
    extra.protocol = "tcp";
    extra.management_port = 7600;
    // insert() has to come before add(), which needs the id it fills in. The port is tied to
    // "main" alone, so the main server and its tunnel get 443 links and the nodes do not.
    core::port_protocols().insert(uow, extra);
    core::port_servers().add(uow, extra.id, "main");
    // Two online nodes with the same WireGuard title; only the first knows its server key, the
    // second's agent answers nowhere.
    for (int k = 1; k <= 2; ++k) {
      core::Node node;
      node.name = "node" + std::to_string(k);
      node.ip_address = "127.0.194." + std::to_string(k);
      node.status = "online";
      node.display_order = k;
      node.wg1_display_name = "Paris";
      if (k == 1) node.wg1_public_key = NODE_KEY;
      core::nodes().insert(uow, node);
      // Read after insert(), which sets the id. Position 0 is thus the node that has a server key
      // and position 1 the one without.
      node_ids_.push_back(node.id);
    }
    // Inserted with vless first, the reverse of the list in everything(), so the test can tell the
    // user's order from the table's. Only vless gets a display name; trojan must fall back to its
    // tag.
    for (auto [tag, type] : {std::pair{"vless-in", "vless"}, std::pair{"trojan-in", "trojan"}}) {
      core::SingboxInbound inbound;
      inbound.tag = tag;
      inbound.type = type;
      inbound.listen_port = 2053;
      if (inbound.tag == "vless-in") inbound.display_name = "VLESS";
      core::singbox_inbounds().insert(uow, inbound);
      core::singbox_servers().add(uow, inbound.id, "main");
    }
    core::WireGuardInstance instance;
    instance.name = "wg2";
    instance.port = 51900;
    instance.subnet = "10.9.0.0/24";
    instance.display_name = "Second WG";
    core::wireguard_instances().insert(uow, instance);
    core::wireguard_servers().add(uow, instance.id, "main");
    uow.commit();
  }
  // The default key is the one in the seeded settings. The name goes into the path as it is, so
  // callers pass names that need no URL escaping.
  RouteReply links(const std::string& name, const std::string& key = "main-key") {
    return send_with_key("/api/v1/users/" + name + "/all_ovpn_links", key);
  }
  // Takes the salt from the row as stored now, so the user must exist before the call.
  std::string token_of(const std::string& name) {
    return users::generate_obfuscated_token(kSecret, name, reload(name).token_salt);
  }
  // Every protocol on, both nodes allowed.
  void everything(const std::string& name, std::optional<int64_t> owner = std::nullopt) {
    // Fills in the wg1 and sing-box credentials but none for wg2, which the request must make
    // itself. The two lists mix known names with "ghost" entries, and "wg1" stands among the
    // instances although it has a section of its own in the reply.
    user(name, owner, [&](core::User& u) {
      u.token_salt = "pepper";
      u.allowed_nodes = std::to_string(node_ids_[0]) + "," + std::to_string(node_ids_[1]);
      u.enable_l2tp = true;
      u.l2tp_password = "l2pw";
      u.enable_cisco = true;
      u.cisco_password = "ciscopw";
      u.enable_wg1 = true;
      u.wg1_private_key = "userPrivate";
      u.wg1_public_key = "userPublic";
      u.wg1_ip = "10.201.0.9";
      u.allowed_wg_instances = R"(["wg1", "ghost", "wg2"])";
      u.enable_singbox = true;
      u.allowed_singbox_inbounds = R"(["trojan-in", "ghost-in", "vless-in"])";
      u.singbox_uuid = UUID;
      u.singbox_password = PASSWORD;
    });
  }
  // Ids of the seeded nodes in the order they were created.
  std::vector<int64_t> node_ids_;
};

// The whole 404 body is compared, so a sub-admin's key gets the same answer for another's user as
// for a name that does not exist. The last case requires names to match by case on both engines.
TEST_P(ApiAllOvpnLinksTest, OnlyTheKeysOwnUsers) {
  const int64_t shop = sub_admin("shop");
  const int64_t other = sub_admin("other");
  user("mine", shop);
  user("theirs", other);
  user("nobodys");
  const std::string key = sub_admin_key(shop);
  struct Case {
    const char* name;
    std::string key;
    const char* user;
    int status;
  };
  const Case cases[] = {
      {"main key, a sub-admin's user", "main-key", "theirs", 200},
      {"main key, its own user", "main-key", "nobodys", 200},
      {"sub-admin key, its own user", key, "mine", 200},
      {"sub-admin key, another sub-admin's user", key, "theirs", 404},
      {"sub-admin key, the main admin's user", key, "nobodys", 404},
      {"sub-admin key, an unknown name", key, "ghost", 404},
      {"main key, a name differing in case", "main-key", "Mine", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = links(c.user, c.key);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(reply.json,
                json({{"success", false}, {"message", "User not found or permission denied"}}));
    } else {
      EXPECT_EQ(reply.json["username"], c.user);
    }
  }
  // The user exists, so the 401 can only come from the empty key.
  EXPECT_EQ(links("mine", "").status, 401);
}

TEST_P(ApiAllOvpnLinksTest, EverySwitchOff) {
  user("quiet", std::nullopt, [](core::User& u) {
    u.enable_openvpn = false;
    // Names an inbound that exists, so the empty sing-box list must come from the switch and not
    // from a lack of permitted inbounds.
    u.allowed_singbox_inbounds = R"(["vless-in"])";
  });
  RouteReply reply = links("quiet");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Comparing the whole body also shows that a switched-off section carries nothing beyond its
  // enabled flag.
  EXPECT_EQ(reply.json, json({{"success", true},
                              {"username", "quiet"},
                              {"download_links", json::array()},
                              {"l2tp_config", {{"enabled", false}}},
                              {"cisco_config", {{"enabled", false}}},
                              {"wireguard_config", {{"enabled", false}}},
                              {"wireguard_instances", json::array()},
                              {"singbox_inbounds", json::array()}}));
  const core::User stored = reload("quiet");
  EXPECT_FALSE(stored.wg1_private_key.has_value());
  EXPECT_FALSE(stored.singbox_uuid.has_value()) << "no credential made for a switched-off protocol";
}

TEST_P(ApiAllOvpnLinksTest, EveryProtocolOfOneUser) {
  const int64_t shop = sub_admin("shop");
  everything("alice", shop);
  RouteReply reply = links("alice", sub_admin_key(shop));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A const json does not add a missing key on operator[] but requires it to exist, so an error
  // reply has to be stopped by the status check before these lookups.
  const json& r = reply.json;
  const std::string token = token_of("alice");
  const std::string query = "?token=" + token;

  // OpenVPN: the multi-server link, then the main group endpoint by endpoint, port by port.
  std::vector<std::string> names, urls;
  for (const json& link : r["download_links"]) {
    names.push_back(link["name"]);
    urls.push_back(link["url"]);
  }
  // Seven links: one multi-server, two endpoints of the main group times two ports, and one for
  // each node. The group part of a name loses the colon ("Tehran-Main") while the endpoint part
  // keeps it ("Tehran:-Main"); spaces become hyphens in both.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Multi-Server_High-Availability.ovpn",
                       "Tehran-Main_Tehran:-Main_1194_udp.ovpn",
                       "Tehran-Main_Tehran:-Main_443_tcp.ovpn",
                       "Tehran-Main_Fast-Route_1194_udp.ovpn",
                       "Tehran-Main_Fast-Route_443_tcp.ovpn",
                       "node1_node1_1194_udp.ovpn",
                       "node2_node2_1194_udp.ovpn",
                   }));
  EXPECT_EQ(r["download_links"][0], json({{"name", "Multi-Server_High-Availability.ovpn"},
                                          {"url", base() + "/download_multi_ovpn/alice" + query},
                                          {"is_tunnel", true},
                                          {"server_type", "multi"},
                                          {"protocol", "auto"},
                                          {"port", "auto"},
                                          {"server_name", "Multi-Server Auto"}}));
  // The main server has no profile, so its URL has 0 where the tunnel's has 7. A port read from
  // server.conf is a string here, unlike the extra port checked below.
  EXPECT_EQ(r["download_links"][1],
            json({{"name", "Tehran-Main_Tehran:-Main_1194_udp.ovpn"},
                  {"url", base() + "/download_specific_ovpn/alice/main_config/0/1194/udp" + query},
                  {"is_tunnel", false},
                  {"protocol", "udp"},
                  {"port", "1194"},
                  {"server_name", "Tehran: Main"}}));
  // Index 4 is the tunnel's second port: the multi-server link is 0, the main server has 1 and 2,
  // the tunnel 3 and 4.
  EXPECT_EQ(r["download_links"][4]["url"],
            base() + "/download_specific_ovpn/alice/main_tunnel/7/443/tcp" + query);
  EXPECT_EQ(r["download_links"][4]["port"], 443) << "an extra port stays a number";
  EXPECT_EQ(r["download_links"][4]["is_tunnel"], true);

  EXPECT_EQ(r["l2tp_config"]["psk"], "first \"key\"") << "to the last quote of the first line";
  EXPECT_EQ(r["l2tp_config"]["password"], "l2pw");
  // The main server, the tunnel and the two nodes; wg1 below has three because its tunnel entry is
  // hidden.
  EXPECT_EQ(r["l2tp_config"]["servers"].size(), 4u);
  // The servers are taken from the reply itself, so this checks the other three values and that no
  // further key is present; the first address is checked on its own.
  EXPECT_EQ(r["cisco_config"], json({{"enabled", true},
                                     {"username", "alice"},
                                     {"password", "ciscopw"},
                                     {"servers", r["cisco_config"]["servers"]}}));
  EXPECT_EQ(r["cisco_config"]["servers"][0]["address"], "vpn.example.com:4443");

  // wg1: the main server and the two nodes (the tunnel hides wg1); the second node's name
  // clashes and takes its id; its key is nowhere to be had, so it has no configuration.
  const json& wg = r["wireguard_config"];
  EXPECT_EQ(wg["private_key"], "userPrivate");
  EXPECT_EQ(wg["internal_ip"], "10.201.0.9");
  ASSERT_EQ(wg["servers"].size(), 3u) << wg.dump();
  const json& main = wg["servers"][0];
  EXPECT_EQ(main["download_url"], base() + "/download_wg1/" + token + "/alice/main/main");
  EXPECT_EQ(main["filename"], "alice-WG Main.conf");
  EXPECT_EQ(main["full_config_text"],
            std::string("[Interface]\nPrivateKey = userPrivate\nAddress = 10.201.0.9/32\n"
                        "DNS = 1.1.1.1\n\n[Peer]\nPublicKey = ") +
                WG1_SERVER_KEY +
                "\nEndpoint = vpn.example.com:51821\nAllowedIPs = 0.0.0.0/0, ::/0\n"
                "PersistentKeepalive = 25\n");
  const std::string first_id = std::to_string(node_ids_[0]);
  const std::string second_id = std::to_string(node_ids_[1]);
  EXPECT_EQ(wg["servers"][1]["filename"], "alice-Paris.conf");
  EXPECT_NE(wg["servers"][1]["full_config_text"].get<std::string>().find(
                std::string("PublicKey = ") + NODE_KEY + "\nEndpoint = 127.0.194.1:51821\n"),
            std::string::npos);
  EXPECT_EQ(wg["servers"][2]["download_url"],
            base() + "/download_wg1/" + token + "/alice/node/" + second_id);
  // With id 2, for example, the name is "alice-Paris-2.conf". The name and the URL are given even
  // though the configuration text is empty.
  EXPECT_EQ(wg["servers"][2]["filename"], "alice-Paris-" + second_id + ".conf");
  EXPECT_EQ(wg["servers"][2]["full_config_text"], "");
  EXPECT_EQ(panel_log().find("full_config_text error"), std::string::npos)
      << "a missing key is no error";

  // The instance: its own credentials, URL, name suffix and server key; "wg1" and unknown names
  // are left out.
  ASSERT_EQ(r["wireguard_instances"].size(), 1u);
  const json& wg2 = r["wireguard_instances"][0];
  EXPECT_EQ(wg2["instance"], "wg2");
  EXPECT_EQ(wg2["display_name"], "Second WG");
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(wg2["internal_ip"].get<std::string>().rfind("10.9.0.", 0), 0u);
  // A WireGuard key is 32 bytes, and base64 writes each 3 bytes or part of them as 4 characters:
  // 11 groups, 44 characters.
  EXPECT_EQ(wg2["private_key"].get<std::string>().size(), 44u) << "made with wg genkey";
  ASSERT_EQ(wg2["servers"].size(), 3u) << wg2.dump();
  // The node's own name is used here, since its "Paris" title belongs to wg1; the names do not
  // clash, so no id is added.
  EXPECT_EQ(wg2["servers"][1]["filename"], "alice-node1-wg2.conf");
  EXPECT_EQ(wg2["servers"][1]["full_config_text"], "") << "no node knows the instance's key";
  EXPECT_EQ(wg2["servers"][0]["download_url"],
            base() + "/download_wg_instance/wg2/" + token + "/alice/main/main");
  EXPECT_EQ(wg2["servers"][0]["filename"], "alice-Second WG-wg2.conf");
  const std::string text = wg2["servers"][0]["full_config_text"];
  // The key is new on each run, so the text is searched for its parts instead of being compared
  // whole as for wg1.
  EXPECT_NE(text.find("PrivateKey = " + wg2["private_key"].get<std::string>()), std::string::npos);
  EXPECT_NE(text.find(std::string("PublicKey = ") + WG2_SERVER_KEY +
                      "\nEndpoint = vpn.example.com:51900\n"),
            std::string::npos)
      << text;

  // sing-box: the user's order, unknown tags left out, each link with its own credential and
  // the remark of the user and the entry.
  ASSERT_EQ(r["singbox_inbounds"].size(), 2u);
  EXPECT_EQ(r["singbox_inbounds"][0]["tag"], "trojan-in");
  EXPECT_EQ(r["singbox_inbounds"][0]["display_name"], "trojan-in");
  const std::string trojan = r["singbox_inbounds"][0]["servers"][0]["share_link"];
  EXPECT_EQ(trojan.rfind("trojan://", 0), 0u) << trojan;
  // Searched without the final "=" of PASSWORD, so the check holds whether or not the link escapes
  // the padding.
  EXPECT_NE(trojan.find("c2VjcmV0LXBhc3N3b3JkMTI"), std::string::npos) << trojan;
  const json& vless = r["singbox_inbounds"][1];
  EXPECT_EQ(vless["display_name"], "VLESS");
  EXPECT_EQ(vless["type"], "vless");
  EXPECT_EQ(
      vless["servers"][0]["share_link"],
      std::string("vless://") + UUID + "@vpn.example.com:2053?type=tcp&security=none#alice-VLESS");
  EXPECT_EQ(panel_log().find("userPrivate"), std::string::npos) << "no reply body is logged";
}

// A stored list that is not JSON (a hand edit) offers nothing: the user's other links are given.
TEST_P(ApiAllOvpnLinksTest, ABrokenListOffersNothingAndTheRestIsGiven) {
  // The user starts without wg1 keys, so the request has to make and store them in spite of the
  // broken list.
  user("broken", std::nullopt, [](core::User& u) {
    u.enable_wg1 = true;
    u.enable_singbox = true;
    u.allowed_singbox_inbounds = "[not json";
  });
  RouteReply reply = links("broken");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json["success"], true) << reply.body;
  EXPECT_EQ(reply.json["singbox_inbounds"], json::array()) << reply.body;
  EXPECT_EQ(reply.json["wireguard_config"]["enabled"], true) << reply.body;
  const core::User stored = reload("broken");
  // Stops the test when the key is missing, because the next line dereferences the optional.
  ASSERT_TRUE(stored.wg1_private_key.has_value()) << "the wg1 credentials were committed first";
  EXPECT_EQ(stored.wg1_private_key->size(), 44u);
  EXPECT_FALSE(stored.singbox_uuid.has_value());
}

// A stored value that would break a line of one server's configuration or link (a node's
// address, the user's sing-box UUID) leaves that text empty and names the row and the field in
// the log; the other servers keep theirs.
TEST_P(ApiAllOvpnLinksTest, AValueThatWouldBreakItsLineLeavesThatTextEmptyAndNamesIt) {
  everything("alice");
  // The values are put into rows that were complete, so each empty text below has one cause.
  // Written out as it is, the address would put PostUp on a configuration line of its own. "user"
  // is quoted because it is a reserved word in SQL.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow, "UPDATE node SET ip_address = :a WHERE id = :id",
                {{"a", "127.0.194.1\nPostUp = id"}, {"id", node_ids_[0]}});
    db::execute(uow, "UPDATE \"user\" SET singbox_uuid = :u WHERE username = 'alice'",
                {{"u", "0f1e\rvless://x@y:1"}});
  }));
  RouteReply reply = links("alice");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Index 1 is the changed node. Index 2 is left unasserted here: that node has no server key, so
  // its text is empty for another reason.
  const json& wg = reply.json["wireguard_config"]["servers"];
  ASSERT_EQ(wg.size(), 3u);
  EXPECT_NE(wg[0]["full_config_text"], "");
  EXPECT_EQ(wg[1]["full_config_text"], "");
  const json& singbox = reply.json["singbox_inbounds"];
  EXPECT_NE(singbox[0]["servers"][0]["share_link"], "") << "trojan's credential is the password";
  EXPECT_EQ(singbox[1]["servers"][0]["share_link"], "");
  for (const json& server : wg) {
    EXPECT_EQ(server["full_config_text"].get<std::string>().find("PostUp"), std::string::npos);
  }
  const std::string log = panel_log();
  // The entry gives the node's id, its title and the field, enough to find the row to correct.
  EXPECT_NE(log.find("node " + std::to_string(node_ids_[0]) +
                     " (Paris): address holds a line feed, which cannot stand on a line of a "
                     "client profile"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("user alice: singbox_uuid holds a carriage return, which cannot stand on a "
                     "line of a share link"),
            std::string::npos)
      << log;
}

// Value-parameterized tests run only once instantiated; this gives each test above a run per
// engine.
TARVO_ON_BOTH_ENGINES(ApiAllOvpnLinksTest);

}  // namespace
}  // namespace tarvo::app
