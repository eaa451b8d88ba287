// A user's client file of a WireGuard instance behind the user's token, through the web
// application on both engines over loopback: the configuration of each endpoint type with keys
// from the real `wg` tool, the peer added again on the main server (the live `wg` calls
// recorded) and on the nodes (fake agents), the file left behind, the file names in both modes,
// the refusals in their order, wg1 through the same route, and the subscription port.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "base/line_field.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "http/response.hpp"
#include "http/urlcode.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/wg/keys.hpp"
#include "support/http_server.hpp"
#include "support/line_breakers.hpp"
#include "support/token_downloads.hpp"
#include "support/tools.hpp"
#include "support/user_route_fixture.hpp"
#include "users/subscription_token.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;
using testing::Fetched;

constexpr const char* PAGE = "<page>";  // the application's not-found page

class WgInstanceDownloadTest : public testing::UserRouteTest {
 protected:
  void before_start() override {
    if (!tarvo::testing::on_path("wg")) GTEST_SKIP() << "wg is not installed";
    wg_log_ = root().path("/tmp/wg-calls");
    root().write("/tmp/wg-calls", "");
    ASSERT_TRUE(tarvo::testing::install_wg_key_forwarder(standins_->bin_dir(), wg_log_));
    root().write("/etc/openvpn/server/client-common.txt", "client\nremote vpn.example.com 1194\n");
    root().write("/etc/openvpn/server/server.conf", "port 1194\nproto udp\n");
    settings({});
    server_key_ = *nodes::wg_key_generate().public_key;
    root().write("/etc/wireguard/wg2_publickey", server_key_ + "\n");
    wg2_ = instance("wg2", [](core::WireGuardInstance& i) { i.display_name = " Fast WG "; });
  }
  void before_stop() override { agents_.clear(); }

  // The settings file: the main server's label, its tunnel entries, and `more`.
  void settings(const Json& more) {
    Json doc = {{"mother_ovpn_name", "Main Server"},
                {"wg1_display_name", " WG "},
                {"tunnel_profiles",
                 Json::array({{{"id", 7}, {"name", "Tunnel A"}, {"address", "203.0.113.5:51999"}},
                              {{"id", "8"}, {"name", ""}, {"address", "203.0.113.5:abc"}},
                              {{"id", 9}, {"name", "T9"}, {"address", "203.0.113.5:"}},
                              {{"id", 10}, {"name", "T10"}, {"address", " 203.0.113.5 "}}})}};
    for (const auto& [key, value] : more.items()) doc[key] = value;
    root().write("/root/settings.json", pyjson::dumps(doc));
  }
  core::WireGuardInstance instance(const std::string& name,
                                   const std::function<void(core::WireGuardInstance&)>& edit = {}) {
    core::WireGuardInstance row{.name = name, .port = 51822, .subnet = "10.66.0.0/24"};
    if (edit) edit(row);
    EXPECT_TRUE(
        accepted([&](db::UnitOfWork& uow) { core::wireguard_instances().insert(uow, row); }));
    return row;
  }
  // 127.0.215.<n>: each test names its own block of 8 slots, each engine its own half.
  std::string address(int block, int slot) const {
    return "127.0.215." +
           std::to_string(1 + block * 8 + slot + (engine() == db::Engine::sqlite ? 0 : 128));
  }
  // A node; `hosts` ties it to wg2; with `agent` an agent answers on its address, reporting
  // `reported_key` as its wg2 key and taking every command.
  core::Node node(const std::string& name, const std::string& ip, bool hosts, bool agent,
                  const std::function<void(core::Node&)>& edit = {}) {
    core::Node row;
    row.name = name;
    row.ip_address = ip;
    row.status = "online";
    if (edit) edit(row);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::nodes().insert(uow, row);
      if (hosts) core::wireguard_servers().add(uow, wg2_.id, "node_" + std::to_string(row.id));
    }));
    if (agent) {
      agents_[row.id] = std::make_unique<HttpServer>(
          [this](const HttpRequest& r) {
            if (r.method == "GET") {
              return HttpReply::json(pyjson::dumps(
                  {{"services",
                    {{"wireguard",
                      {{"instances",
                        Json::array({{{"name", "wg2"}, {"public_key", reported_key_}}})}}}}}}));
            }
            return HttpReply::json(R"({"results": [{"success": true, "message": "ok"}]})");
          },
          ip, nodes::AGENT_PORT);
    }
    return row;
  }
  // The commands posted to a node's agent.
  json commands_to(const core::Node& n) const {
    json out = json::array();
    for (const HttpRequest& r : agents_.at(n.id)->requests()) {
      if (r.method != "POST") continue;
      EXPECT_EQ(r.path, "/api/execute_commands");
      const json body = json::parse(r.body);
      for (const json& command : body["commands"]) out.push_back(command);
    }
    return out;
  }
  core::TunnelProfile node_tunnel(const core::Node& owner, const std::string& name,
                                  const std::string& addr) {
    core::TunnelProfile row;
    row.server_type = "node";
    row.node_id = static_cast<int>(owner.id);
    row.name = name;
    row.address = addr;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::tunnel_profiles().insert(uow, row); }));
    return row;
  }
  // alice: allowed wg2, active, the nodes given allowed.
  core::User alice(const std::function<void(core::User&)>& edit = {}) {
    return user("alice", std::nullopt, [&](core::User& u) {
      u.token_salt = "pepper";
      u.allowed_wg_instances = R"(["wg2"])";
      if (edit) edit(u);
    });
  }
  std::string token_of(const std::string& name) {
    return users::generate_obfuscated_token(kSecret, name, reload(name).token_salt);
  }
  Fetched fetch(const std::string& path) {
    httpclient::Request request;
    request.url = base() + path;
    httpclient::Response response = client_.send(request);
    return {response.status, response.headers, response.body};
  }
  Fetched download(const std::string& name, const std::string& iface, const std::string& type,
                   const std::string& id, const std::string& query = "") {
    return fetch("/download_wg_instance/" + iface + "/" + token_of(name) + "/" + name + "/" + type +
                 "/" + id + query);
  }
  // The user's entry of the wg2 peers store (null when none).
  Json entry(const std::string& name) {
    if (!root().exists("/etc/wireguard/wg2_peers.json")) return nullptr;
    Json peers = pyjson::loads(root().read("/etc/wireguard/wg2_peers.json"));
    return peers.contains(name) ? peers[name] : Json(nullptr);
  }
  // The wg2 configuration the user's stored entry gives for this endpoint.
  std::string expected_conf(const std::string& name, const std::string& key,
                            const std::string& endpoint) {
    Json e = entry(name);
    return "[Interface]\nPrivateKey = " + e["private_key"].get<std::string>() +
           "\nAddress = " + e["allowed_ip"].get<std::string>() +
           "/32\nDNS = 1.1.1.1\n\n[Peer]\nPublicKey = " + key + "\nEndpoint = " + endpoint +
           "\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n";
  }
  // The recorded wg calls other than key generation.
  std::vector<std::string> wg_calls() {
    std::vector<std::string> out;
    std::stringstream text(root().read("/tmp/wg-calls"));
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
  }
  static std::string encoded_name(const Fetched& reply) {
    const std::string value = reply.header("Content-Disposition");
    return http::url_unquote(value.substr(value.find("UTF-8''") + 7));
  }

  std::string wg_log_;
  std::string server_key_;
  std::string reported_key_ = "node-wg2-key";
  core::WireGuardInstance wg2_;
  std::map<int64_t, std::unique_ptr<HttpServer>> agents_;
};

TEST_P(WgInstanceDownloadTest, MainDownloadMakesCredentialsAndAddsThePeerAgain) {
  core::Node host = node("Host", address(0, 0), true, true);
  core::Node other = node("Other", address(0, 1), false, true);       // does not host wg2
  core::Node stranger = node("Stranger", address(0, 2), true, true);  // not the user's
  core::Node down =
      node("Down", address(0, 3), true, true, [](core::Node& n) { n.status = "offline"; });
  alice([&](core::User& u) {
    u.allowed_nodes =
        std::to_string(host.id) + "," + std::to_string(other.id) + "," + std::to_string(down.id);
  });

  Fetched main = download("alice", "wg2", "main", "anything");
  ASSERT_EQ(main.status, 200) << main.body;
  // The pair came from the wg tool; the first free address of the range; the peer is enabled.
  Json stored = entry("alice");
  EXPECT_EQ(nodes::wg_key_public_from_private(stored["private_key"].get<std::string>()),
            stored["public_key"].get<std::string>());
  EXPECT_EQ(stored["allowed_ip"], "10.66.0.2");
  EXPECT_EQ(stored["disabled"], false);
  const std::string key = stored["public_key"];
  EXPECT_EQ(main.body, expected_conf("alice", server_key_, "vpn.example.com:51822"));
  EXPECT_EQ(main.header("Content-Type"), "application/octet-stream");
  // Sent under the one short name wg-quick takes, whichever of the two the client reads; stored
  // under the whole name.
  EXPECT_EQ(main.header("Content-Disposition"),
            "attachment; filename=\"alice-MainServe.conf\"; filename*=UTF-8''alice-MainServe.conf");
  const std::string file = "/root/wg2files/alice-Main Server-Fast WG.conf";
  EXPECT_EQ(root().read(file), main.body);
  EXPECT_EQ(root().mode(file), 0600);
  EXPECT_EQ(root().mode("/root/wg2files"), 0700);

  // The live peer, and the one node that is online, the user's and hosts wg2.
  EXPECT_EQ(wg_calls(),
            std::vector<std::string>{"set wg2 peer " + key + " allowed-ips 10.66.0.2/32"});
  EXPECT_EQ(commands_to(host), json::array({{{"command", "wg_instance_peer_action"},
                                             {"instance", "wg2"},
                                             {"action", "add"},
                                             {"username", "alice"},
                                             {"public_key", key},
                                             {"allowed_ips", "10.66.0.2/32"}}}));
  for (const core::Node* n : {&other, &stranger, &down}) {
    EXPECT_EQ(agents_.at(n->id)->request_count(), 0u) << n->name;
  }

  // A second download keeps the credentials and adds the peer again.
  Fetched again = download("alice", "wg2", "main", "main");
  EXPECT_EQ(again.body, main.body);
  EXPECT_EQ(commands_to(host).size(), 2u);
  EXPECT_EQ(wg_calls().size(), 2u);

  // An invalid server type still ensures the credentials and re-adds the peer first.
  user("carol", std::nullopt, [&](core::User& u) {
    u.allowed_wg_instances = R"(["wg2"])";
    u.allowed_nodes = std::to_string(host.id);
  });
  Fetched relay = download("carol", "wg2", "relay", "1");
  EXPECT_EQ(relay.status, 400);
  EXPECT_EQ(relay.body, "Invalid server type");
  EXPECT_EQ(entry("carol")["disabled"], false);
  EXPECT_EQ(commands_to(host).back()["username"], "carol");
}

TEST_P(WgInstanceDownloadTest, InactiveUsersGetTheFileWithoutPeerChanges) {
  core::Node host = node("Host", address(1, 0), true, true);
  const std::string allowed = std::to_string(host.id);
  const std::pair<const char*, std::function<void(core::User&)>> inactive[] = {
      {"over its limit",
       [](core::User& u) {
         u.data_limit = 1;
         u.data_limit_unit = "MB";
         u.download_bytes = 1048576;
       }},
      {"disabled until later",
       [](core::User& u) { u.disabled_until = timeutil::DateTime{2999, 1, 1, 0, 0, 0}; }},
      {"expired", [](core::User& u) { u.expiry_date = timeutil::DateTime{2000, 1, 1, 0, 0, 0}; }},
  };
  int n = 0;
  for (const auto& [what, edit] : inactive) {
    SCOPED_TRACE(what);
    const std::string name = "user" + std::to_string(++n);
    user(name, std::nullopt, [&](core::User& u) {
      u.allowed_wg_instances = R"(["wg2"])";
      u.allowed_nodes = allowed;
      edit(u);
    });
    Fetched reply = download(name, "wg2", "main", "main");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, expected_conf(name, server_key_, "vpn.example.com:51822"));
    EXPECT_EQ(entry(name)["disabled"], true);  // reserved, never turned on
  }
  EXPECT_TRUE(wg_calls().empty());
  EXPECT_EQ(agents_.at(host.id)->request_count(), 0u);
}

TEST_P(WgInstanceDownloadTest, EndpointsHostsAndPorts) {
  // The node's key comes from its agent's report; wg1_port is no port of wg2.
  core::Node frankfurt =
      node("Frankfurt", address(2, 0), true, true, [](core::Node& n) { n.wg1_port = 40000; });
  core::Node unnamed = node("", address(2, 1), true, true);
  core::TunnelProfile cdn = node_tunnel(frankfurt, "CDN", " cdn.example.com ");
  core::TunnelProfile cdn_port = node_tunnel(frankfurt, "", "cdn.example.com:8443");
  alice();
  download("alice", "wg2", "main", "main");  // the credentials
  struct Case {
    std::string type, id, key, endpoint, name;  // name: the stored file's in emoji mode
  };
  const std::string f = std::to_string(frankfurt.id);
  const Case cases[] = {
      {"main_tunnel", "7", server_key_, "203.0.113.5:51999", "alice-Tunnel A-Fast WG.conf"},
      {"main_tunnel", "8", server_key_, "203.0.113.5:abc:51822", "alice-Main Server-Fast WG.conf"},
      {"main_tunnel", "9", server_key_, "203.0.113.5::51822", "alice-T9-Fast WG.conf"},
      {"main_tunnel", "10", server_key_, "203.0.113.5:51822", "alice-T10-Fast WG.conf"},
      {"node", f, reported_key_, frankfurt.ip_address + ":51822", "alice-Frankfurt-Fast WG.conf"},
      {"node", std::to_string(unnamed.id), reported_key_, unnamed.ip_address + ":51822",
       "alice-node-Fast WG.conf"},
      {"node_tunnel", std::to_string(cdn.id), reported_key_, "cdn.example.com:51822",
       "alice-CDN-Fast WG.conf"},
      {"node_tunnel", std::to_string(cdn_port.id), reported_key_, "cdn.example.com:8443",
       "alice-Main Server-Fast WG.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.id);
    Fetched reply = download("alice", "wg2", c.type, c.id);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, expected_conf("alice", c.key, c.endpoint));
    EXPECT_EQ(root().read("/root/wg2files/" + c.name), reply.body);
  }

  // The domain "localhost" gives the server's own address.
  root().write("/etc/openvpn/server/client-common.txt", "client\nremote localhost 1194\n");
  Fetched local = download("alice", "wg2", "main", "main");
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.body.find("Endpoint = localhost"), std::string::npos);
  EXPECT_NE(local.body.find(":51822\n"), std::string::npos);
}

TEST_P(WgInstanceDownloadTest, RefusalsInTheirOrder) {
  core::Node keyless = node("Keyless", address(3, 0), true, false);  // no agent answers
  core::Node blank = node("Blank", "", true, false);
  core::TunnelProfile of_main;
  of_main.name = "Main CDN";
  of_main.address = "m.example.com";
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::tunnel_profiles().insert(uow, of_main); }));
  instance("wg4", [](core::WireGuardInstance& i) { i.is_active = false; });
  instance("wg5");   // no server key file
  instance("wg.6");  // no interface name
  alice([](core::User& u) { u.allowed_wg_instances = R"(["wg2", "wg3", "wg4", "wg5", "wg.6"])"; });
  user("bob", std::nullopt, [](core::User& u) { u.allowed_wg_instances = "wg2"; });
  user("off", std::nullopt, [](core::User& u) { u.token_salt = "s"; });
  const std::string t = token_of("alice");
  const std::string root_path = "/download_wg_instance/";
  auto path = [&](const std::string& iface, const std::string& rest) {
    return root_path + iface + "/" + t + "/alice/" + rest;
  };
  struct Case {
    std::string path;
    int status;
    std::string body;  // PAGE: the not-found page; "": the generic 500
  };
  const Case cases[] = {
      {root_path + "wg2/" + t + "/ghost/main/main", 404, PAGE},
      {root_path + "wg2/" + t + "/Alice/main/main", 404, PAGE},
      {root_path + "wg2/000000/alice/main/main", 403, "Invalid URL"},
      {root_path + "wg1/" + token_of("off") + "/off/main/main", 404, "WireGuard not enabled"},
      {root_path + "wg2/" + token_of("bob") + "/bob/main/main", 403, "Instance not allowed"},
      {path("wg9", "main/main"), 403, "Instance not allowed"},
      {path("wg3", "main/main"), 404, "Instance not available"},
      {path("wg4", "main/main"), 404, "Instance not available"},
      {path("wg.6", "main/main"), 404, "Instance not available"},
      {path("wg2", "main_tunnel/11"), 404, "Tunnel not found"},
      {path("wg2", "node/999"), 404, "Node not found"},
      {path("wg2", "node/abc"), 500, ""},
      {path("wg2", "node_tunnel/" + std::to_string(of_main.id)), 404, "Tunnel not found"},
      {path("wg2", "other/1"), 400, "Invalid server type"},
      {path("wg2", "node/" + std::to_string(blank.id)), 500, "Invalid host"},
      {path("wg2", "node/" + std::to_string(keyless.id)), 500,
       "Server WireGuard public key not available"},
      {path("wg5", "main/main"), 500, "Server WireGuard public key not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Fetched reply = fetch(c.path);
    EXPECT_EQ(reply.status, c.status);
    if (c.body == PAGE) {
      EXPECT_NE(reply.body.find("<h1 class=\"display-4\">404</h1>"), std::string::npos);
    } else if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // Nobody refused before the credential step got an entry; no file was written.
  EXPECT_TRUE(entry("alice").is_object());
  EXPECT_TRUE(entry("bob").is_null());
  EXPECT_FALSE(root().exists("/root/wg2files/alice-Main Server-Fast WG.conf"));

  // A file that cannot be replaced.
  std::filesystem::create_directories(
      root().path("/root/wg2files/alice-Main Server-Fast WG.conf/x"));
  Fetched unwritable = download("alice", "wg2", "main", "main");
  EXPECT_EQ(unwritable.status, 500);
  EXPECT_EQ(unwritable.body, "Failed to write config file");
  EXPECT_NE(panel_log().find("Failed to write WG conf file for alice/wg2: "), std::string::npos);
  EXPECT_EQ(panel_log().find("PrivateKey"), std::string::npos);
}

TEST_P(WgInstanceDownloadTest, FileNamesInBothModes) {
  // The file is stored under the mode's name; it is sent under the short name that wg-quick
  // takes (at most 15 characters of [A-Za-z0-9_.-] before ".conf"), in both parameters.
  struct Case {
    std::string display, query, stored;
  };
  const Case cases[] = {
      {"Fast WG", "", "ali-Main Server-Fast WG.conf"},
      {"Fast WG", "?emoji=1", "ali-Main Server-Fast WG.conf"},
      {"Fast WG", "?emoji=0", "ali-MainServer.conf"},
      {"Fast WG", "?emoji=yes", "ali-MainServer.conf"},
      {"Fast WG", "?emoji=", "ali-MainServer.conf"},
      {"", "", "ali-Main Server.conf"},
      {"main server", "", "ali-Main Server.conf"},
      {"\xf0\x9f\x9a\x80 Fast", "", "ali-Main Server-\xf0\x9f\x9a\x80 Fast.conf"},
  };
  user("ali", std::nullopt, [](core::User& u) { u.allowed_wg_instances = R"(["wg2"])"; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display + c.query);
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(uow, "UPDATE wireguard_instance SET display_name = :d", {{"d", c.display}});
    }));
    Fetched reply = download("ali", "wg2", "main", "main", c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Disposition"),
              "attachment; filename=\"ali-MainServer.conf\"; filename*=UTF-8''ali-MainServer.conf");
    EXPECT_EQ(root().read("/root/wg2files/" + c.stored), reply.body);
  }
}

TEST_P(WgInstanceDownloadTest, Wg1ThroughTheSameRoute) {
  core::Node edge = node("Edge", address(4, 0), false, true, [](core::Node& n) {
    n.wg1_port = 40000;
    n.wg1_dns = "9.9.9.9";
  });
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::WgServerIdentity identity;
    identity.node_id = static_cast<int>(edge.id);
    identity.iface = "wg1";
    identity.private_key = "p";
    identity.public_key = "edge-wg1-key";
    core::wg_server_identities().insert(uow, identity);
  }));
  const std::string wg1_key = *nodes::wg_key_generate().public_key;
  root().write("/etc/wireguard/wg1_publickey", wg1_key + "\n");
  settings({{"wg1_default_port", 51900}});
  // wg1 on with an empty allowed list; wg1's own keys come from the user's row.
  user("dave", std::nullopt, [&](core::User& u) {
    u.enable_wg1 = true;
    u.allowed_nodes = std::to_string(edge.id);
  });
  Fetched main = download("dave", "wg1", "main", "main");
  ASSERT_EQ(main.status, 200) << main.body;
  core::User row = reload("dave");
  ASSERT_TRUE(row.wg1_private_key && row.wg1_ip);
  EXPECT_EQ(nodes::wg_key_public_from_private(*row.wg1_private_key), row.wg1_public_key);
  const std::string interface = "[Interface]\nPrivateKey = " + *row.wg1_private_key +
                                "\nAddress = " + *row.wg1_ip + "/32\nDNS = ";
  EXPECT_EQ(main.body, interface + "1.1.1.1\n\n[Peer]\nPublicKey = " + wg1_key +
                           "\nEndpoint = vpn.example.com:51900\nAllowedIPs = 0.0.0.0/0, "
                           "::/0\nPersistentKeepalive = 25\n");
  EXPECT_EQ(encoded_name(main), "dave-MainServer.conf");
  EXPECT_EQ(root().read("/root/wg1files/dave-Main Server-WG.conf"), main.body);
  EXPECT_EQ(root().mode("/root/wg1files/dave-Main Server-WG.conf"), 0600);

  // A node: its wg1 port and DNS, its registered key.
  Fetched at_edge = download("dave", "wg1", "node", std::to_string(edge.id));
  ASSERT_EQ(at_edge.status, 200) << at_edge.body;
  EXPECT_EQ(at_edge.body, interface + "9.9.9.9\n\n[Peer]\nPublicKey = edge-wg1-key\nEndpoint = " +
                              edge.ip_address +
                              ":40000\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n");
  // The wg1 row's port beats the setting. No peer is added again for wg1.
  instance("wg1", [](core::WireGuardInstance& i) { i.port = 51821; });
  EXPECT_NE(download("dave", "wg1", "main", "main").body.find("vpn.example.com:51821\n"),
            std::string::npos);
  EXPECT_TRUE(wg_calls().empty());
  EXPECT_EQ(agents_.at(edge.id)->request_count(), 0u);
}

TEST_P(WgInstanceDownloadTest, EachReplyCarriesItsOwnRequestsTextOnEveryPort) {
  // In ASCII mode both names come to the same file.
  for (const char* name : {"customer_0000101", "customer_0000102"}) {
    user(name, std::nullopt, [](core::User& u) { u.allowed_wg_instances = R"(["wg2"])"; });
  }
  ASSERT_EQ(download("customer_0000101", "wg2", "main", "main", "?emoji=0").status, 200);
  ASSERT_EQ(download("customer_0000102", "wg2", "main", "main", "?emoji=0").status, 200);
  const std::string endpoint = "vpn.example.com:51822";
  const std::string one = expected_conf("customer_0000101", server_key_, endpoint);
  const std::string two = expected_conf("customer_0000102", server_key_, endpoint);
  ASSERT_NE(one, two);
  EXPECT_EQ(root().read("/root/wg2files/customer_000010.conf"), two);
  auto fetch_own = [&](const std::string& name) {
    return download(name, "wg2", "main", "main", "?emoji=0");
  };
  EXPECT_EQ(testing::wrong_replies_at_once(fetch_own, {"customer_0000101", one},
                                           {"customer_0000102", two}, 10),
            0);
  const std::string left = root().read("/root/wg2files/customer_000010.conf");
  EXPECT_TRUE(left == one || left == two);

  // When this port is the subscription port only end-user paths are served, the download too.
  settings({{"subscription_port", server_->port()}});
  EXPECT_EQ(fetch("/login").status, 404);
  EXPECT_EQ(download("customer_0000101", "wg2", "main", "main", "?emoji=0").body, one);
}

// The instance's stored DNS and AllowedIPs and the user's stored entry of its peer store, holding
// a line feed, a carriage return or a NUL: no configuration and no file, the error page naming
// the row and the field; the sound value gives the configuration again.
TEST_P(WgInstanceDownloadTest, AStoredFieldThatWouldBreakItsLineGivesNoConfiguration) {
  alice();
  ASSERT_EQ(download("alice", "wg2", "main", "main").status, 200);
  const Json made = entry("alice");
  struct Field {
    const char* where;  // "instance" or "peer"
    const char* column;
    std::string sound;
  };
  const Field fields[] = {{"instance", "dns", "9.9.9.9"},
                          {"instance", "allowed_ips", "10.0.0.0/8"},
                          {"peer", "allowed_ip", made["allowed_ip"].get<std::string>()}};
  auto store = [&](const Field& field, const std::string& value) {
    if (field.where == std::string("peer")) {
      Json peers = pyjson::loads(root().read("/etc/wireguard/wg2_peers.json"));
      peers["alice"][field.column] = value;
      root().write("/etc/wireguard/wg2_peers.json", pyjson::dumps(peers));
      return;
    }
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(
          uow,
          std::string("UPDATE wireguard_instance SET ") + field.column + " = :v WHERE id = :id",
          {{"v", value}, {"id", wg2_.id}});
    }));
  };
  const std::string file = "/root/wg2files/alice-Main Server-Fast WG.conf";
  for (const Field& field : fields) {
    const bool peer = field.where == std::string("peer");
    for (const auto& [breaker, named] : tarvo::testing::kLineBreakers) {
      // PostgreSQL text holds no NUL: that road is SQLite's alone.
      if (tarvo::testing::is_nul(breaker) && !peer && engine() == db::Engine::postgres) continue;
      SCOPED_TRACE(std::string(field.where) + "." + field.column + " with " + named);
      store(field, field.sound + breaker + "PostUp = touch /tmp/pwned");
      std::filesystem::remove(root().path(file));
      const std::string row =
          peer ? "user alice" : line_text::row_name("WireGuard instance", wg2_.id, "wg2");
      const std::string column = peer ? std::string("wg2 ") + field.column : field.column;
      Fetched refused = download("alice", "wg2", "main", "main");
      EXPECT_EQ(refused.status, 500);
      EXPECT_NE(refused.body.find(http::html_escape(
                    tarvo::testing::refusal_words(row, column, named, "a client profile"))),
                std::string::npos)
          << refused.body;
      EXPECT_EQ(refused.body.find("PostUp"), std::string::npos);
      EXPECT_FALSE(root().exists(file));
    }
    store(field, field.sound);
    EXPECT_EQ(download("alice", "wg2", "main", "main").status, 200);
  }
}

TARVO_ON_BOTH_ENGINES(WgInstanceDownloadTest);

}  // namespace
}  // namespace tarvo::app
