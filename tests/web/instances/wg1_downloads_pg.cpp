// A user's wg1 client files through the web application on both engines, over loopback: the
// download behind the user's token (the configuration of each endpoint type with keys from the
// real `wg` tool and a node's key from its fake agent, the file left behind, the file names in
// both modes, the refusals and the token limiter) and the REST API's list of them (key scope,
// links, unique names).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/line_field.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "http/response.hpp"
#include "http/urlcode.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/wg/keys.hpp"
#include "support/http_server.hpp"
#include "support/line_breakers.hpp"
#include "support/token_downloads.hpp"
#include "support/user_route_fixture.hpp"
#include "users/subscription_token.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using testing::Fetched;

constexpr const char* HIDDEN = "User not found or permission denied";

class Wg1DownloadsTest : public testing::UserRouteTest {
 protected:
  void before_start() override {
    root().write("/etc/openvpn/server/client-common.txt", "client\nremote vpn.example.com 1194\n");
    root().write("/etc/openvpn/server/server.conf", "port 1194\nproto udp\n");
    // WireGuard is set up on the main server.
    root().write("/etc/wireguard/wg1_base.conf", "[Interface]\nPrivateKey = x\n");
    settings({});
  }
  void TearDown() override {
    agent_.reset();
    UserRouteTest::TearDown();
  }
  // The settings file: a main key, one main-server tunnel entry, the wg1 label "WG", and `more`.
  void settings(const Json& more) {
    Json doc = {
        {"api_keys", Json::array({{{"key", "main-key"}, {"is_active", true}}})},
        {"tunnel_profiles",
         Json::array({{{"id", 7}, {"name", "Tunnel A"}, {"address", "t.example.com:443"}}})},
        {"wg1_display_name", "WG"}};
    for (const auto& [key, value] : more.items()) doc[key] = value;
    root().write("/root/settings.json", pyjson::dumps(doc));
  }
  // An address of this test alone (tests and engines run in parallel).
  std::string agent_address() const {
    const int line = ::testing::UnitTest::GetInstance()->current_test_info()->line();
    return "127.0.193." +
           std::to_string(1 + line % 120 + (engine() == db::Engine::sqlite ? 0 : 120));
  }
  // An online node; its agent answers on agent_address() when `agent_key` is given.
  core::Node node(const std::string& name, const std::function<void(core::Node&)>& edit = {}) {
    core::Node row;
    row.name = name;
    row.ip_address = agent_address();
    row.status = "online";
    if (edit) edit(row);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    return row;
  }
  void agent_reports(const std::string& public_key) {
    agent_ = std::make_unique<tarvo::testing::HttpServer>(
        [public_key](const tarvo::testing::HttpRequest&) {
          return tarvo::testing::HttpReply::json(
              pyjson::dumps({{"wireguard", {{"public_key", public_key}}}}));
        },
        agent_address(), nodes::AGENT_PORT);
  }
  int64_t node_tunnel(const core::Node& owner, const std::string& name,
                      const std::string& address) {
    core::TunnelProfile row;
    row.server_type = "node";
    row.node_id = static_cast<int>(owner.id);
    row.name = name;
    row.address = address;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::tunnel_profiles().insert(uow, row); }));
    return row.id;
  }
  // alice: wg1 on, no keys yet, every node allowed.
  core::User alice(const std::function<void(core::User&)>& edit = {}) {
    return user("alice", std::nullopt, [&](core::User& u) {
      u.enable_wg1 = true;
      u.token_salt = "pepper";
      if (edit) edit(u);
    });
  }
  std::string token_of(const std::string& name) {
    return users::generate_obfuscated_token(kSecret, name, reload(name).token_salt);
  }
  Fetched fetch(const std::string& path, const std::string& key = "",
                const std::string& host = "") {
    httpclient::Request request;
    request.url = base() + path;
    if (!key.empty()) request.headers.add("X-API-KEY", key);
    if (!host.empty()) request.headers.add("Host", host);
    httpclient::Response response = client_.send(request);
    return {response.status, response.headers, response.body};
  }
  Fetched download(const std::string& name, const std::string& type, const std::string& id,
                   const std::string& query = "") {
    return fetch("/download_wg1/" + token_of(name) + "/" + name + "/" + type + "/" + id + query);
  }
  // The configuration the user's stored keys give for this endpoint.
  std::string expected_conf(const std::string& name, const std::string& server_key,
                            const std::string& endpoint, const std::string& extra = "",
                            const std::string& dns = "1.1.1.1",
                            const std::string& allowed = "0.0.0.0/0, ::/0") {
    core::User u = reload(name);
    return "[Interface]\nPrivateKey = " + u.wg1_private_key.value() +
           "\nAddress = " + u.wg1_ip.value() + "/32\nDNS = " + dns + "\n" + extra +
           "\n[Peer]\nPublicKey = " + server_key + "\nEndpoint = " + endpoint +
           "\nAllowedIPs = " + allowed + "\nPersistentKeepalive = 25\n";
  }
  std::string main_key() { return pytext::strip(root().read("/etc/wireguard/wg1_publickey")); }

  std::unique_ptr<tarvo::testing::HttpServer> agent_;
};

TEST_P(Wg1DownloadsTest, EachEndpointTypeGetsItsConfigurationAndLeavesItsFile) {
  const nodes::WgKeyPair reported = nodes::wg_key_generate();
  agent_reports(*reported.public_key);
  core::Node frankfurt = node("Frankfurt", [](core::Node& n) {
    n.wg1_port = 0;
    n.wg1_display_name = "DE 1";
    n.wg1_dns = "9.9.9.9";
    n.wg1_mtu = 1380;
    n.wg1_allowed_ips = "10.0.0.0/8";
  });
  const int64_t cdn = node_tunnel(frankfurt, "CDN", " cdn.example.com ");
  alice();

  Fetched main = download("alice", "main", "anything");
  ASSERT_EQ(main.status, 200) << main.body;
  // The user's pair came from the wg tool, the server's key file too.
  core::User stored = reload("alice");
  EXPECT_EQ(nodes::wg_key_public_from_private(stored.wg1_private_key.value()),
            stored.wg1_public_key);
  EXPECT_EQ(main_key().size(), 44u);
  EXPECT_EQ(main.body, expected_conf("alice", main_key(), "vpn.example.com:51821"));
  EXPECT_EQ(main.header("Content-Type"), "application/octet-stream");
  // Both names are the one wg-quick takes as an interface name: 15 characters at most.
  EXPECT_EQ(main.header("Content-Disposition"),
            "attachment; filename=\"alice-mainserve.conf\"; filename*=UTF-8''alice-mainserve.conf");
  EXPECT_EQ(root().read("/root/wg1files/alice-main server-WG.conf"), main.body);
  EXPECT_EQ(root().mode("/root/wg1files/alice-main server-WG.conf"), 0600);

  Fetched tunnel = download("alice", "main_tunnel", "7");
  ASSERT_EQ(tunnel.status, 200) << tunnel.body;
  EXPECT_EQ(tunnel.body, expected_conf("alice", main_key(), "t.example.com:443"));

  // A node: its own DNS, MTU and AllowedIPs, the default port for port 0, the agent's key,
  // which the node keeps.
  Fetched at_node = download("alice", "node", std::to_string(frankfurt.id));
  ASSERT_EQ(at_node.status, 200) << at_node.body;
  EXPECT_EQ(at_node.body,
            expected_conf("alice", *reported.public_key, frankfurt.ip_address + ":51821",
                          "MTU = 1380\n", "9.9.9.9", "10.0.0.0/8"));
  EXPECT_EQ(agent_->request_count(), 1u);
  {
    db::UnitOfWork uow(database());
    EXPECT_EQ(core::nodes().get(uow, frankfurt.id)->wg1_public_key, reported.public_key);
  }
  EXPECT_EQ(root().mode("/root/wg1files/alice-Frankfurt-DE 1.conf"), 0600);

  // A node tunnel without a port takes the node's port; the stored key is used from now on.
  ASSERT_TRUE(accepted(
      [&](db::UnitOfWork& uow) { db::execute(uow, "UPDATE node SET wg1_port = 40000", {}); }));
  Fetched at_cdn = download("alice", "node_tunnel", std::to_string(cdn));
  ASSERT_EQ(at_cdn.status, 200) << at_cdn.body;
  EXPECT_EQ(at_cdn.body, expected_conf("alice", *reported.public_key, "cdn.example.com:40000",
                                       "MTU = 1380\n", "9.9.9.9", "10.0.0.0/8"));
  EXPECT_EQ(agent_->request_count(), 1u);
  EXPECT_EQ(at_cdn.header("Content-Disposition"),
            "attachment; filename=\"alice-CDN-DE1.conf\"; filename*=UTF-8''alice-CDN-DE1.conf");
}

TEST_P(Wg1DownloadsTest, FileNamesInBothModes) {
  core::Node frankfurt = node("Frankfurt", [](core::Node& n) {
    n.wg1_public_key = "node-key";
    n.wg1_display_name = "DE 1";
  });
  const int64_t cdn = node_tunnel(frankfurt, "CDN", "cdn.example.com");
  alice();
  // The file is stored under the mode's name and sent under the name wg-quick takes, the same in
  // filename and filename*; "" when the two differ.
  auto sent_name = [&](const Fetched& reply) {
    const http::HeaderValue value = http::parse_header_value(reply.header("Content-Disposition"));
    const std::string* plain = value.param("filename");
    const std::string* extended = value.param("filename*");
    if (!plain || !extended || !extended->starts_with("UTF-8''")) return std::string("?");
    const std::string decoded = http::url_unquote(extended->substr(7));
    EXPECT_EQ(*plain, decoded);
    return *plain == decoded ? decoded : "";
  };
  auto name_of = [&](const std::string& type, const std::string& id, const std::string& query,
                     const std::string& stored) {
    Fetched reply = download("alice", type, id, query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(root().read("/root/wg1files/" + stored), reply.body) << stored;
    return sent_name(reply);
  };
  struct Case {
    std::string type, id, unicode, ascii, sent;  // the stored names, the one sent in Unicode mode
  };
  const Case cases[] = {
      {"main", "main", "alice-main server-WG.conf", "alice-main-serv.conf", "alice-mainserve.conf"},
      {"main_tunnel", "7", "alice-Tunnel A-WG.conf", "alice-Tunnel-A.conf", "alice-TunnelA-W.conf"},
      {"node", std::to_string(frankfurt.id), "alice-Frankfurt-DE 1.conf", "alice-Frankfurt.conf",
       "alice-Frankfurt.conf"},
      {"node_tunnel", std::to_string(cdn), "alice-CDN-DE 1.conf", "alice-CDN-DE-1.conf",
       "alice-CDN-DE1.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(name_of(c.type, c.id, "", c.unicode), c.sent);
    EXPECT_EQ(name_of(c.type, c.id, "?emoji=1", c.unicode), c.sent);
    for (const char* ascii : {"?emoji=0", "?emoji=true", "?emoji="}) {
      EXPECT_EQ(name_of(c.type, c.id, ascii, c.ascii), c.ascii) << ascii;
    }
  }
  // The main name's own setting; a node label equal to it but for case is dropped.
  settings({{"wg1_main_name", " Iran "}, {"wg1_display_name", "iran"}});
  EXPECT_EQ(name_of("main", "main", "", "alice-Iran.conf"), "alice-Iran.conf");
  // Names that keep no ASCII letter have the plain fallback.
  settings({{"wg1_main_name", "ایران"}, {"wg1_display_name", "🚀"}});
  user("u", std::nullopt, [](core::User& u) { u.enable_wg1 = true; });
  Fetched persian = download("u", "main", "main");
  EXPECT_EQ(persian.header("Content-Disposition"),
            "attachment; filename=\"u--.conf\"; filename*=UTF-8''u--.conf");
  EXPECT_EQ(root().read("/root/wg1files/u-ایران-🚀.conf"), persian.body);
}

TEST_P(Wg1DownloadsTest, RefusalsInTheirOrder) {
  core::Node bare = node("Bare");  // no key, no agent
  core::Node keyed = node("Keyed", [](core::Node& n) { n.wg1_public_key = "k"; });
  core::TunnelProfile of_main;
  of_main.name = "Main CDN";
  of_main.address = "m.example.com";
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::tunnel_profiles().insert(uow, of_main); }));
  const int64_t blank = node_tunnel(keyed, "Blank", " ");
  alice();
  user("off", std::nullopt, [](core::User& u) { u.token_salt = "s"; });
  user("bad name", std::nullopt, [](core::User& u) { u.enable_wg1 = true; });
  const std::string t = token_of("alice");
  struct Case {
    std::string path;
    int status;
    std::string body;  // "<page>": the not-found page; "": the generic 500
  };
  const Case cases[] = {
      {"/download_wg1/" + t + "/ghost/main/main", 404, "<page>"},
      {"/download_wg1/" + t + "/Alice/main/main", 404, "<page>"},
      {"/download_wg1/" + token_of("bad name") + "/bad%20name/main/main", 404, "<page>"},
      {"/download_wg1/000000/alice/main/main", 403, "Invalid URL"},
      {"/download_wg1/" + pytext::upper(t) + "/alice/main/main", 403, "Invalid URL"},
      {"/download_wg1/000000/off/main/main", 403, "Invalid URL"},
      {"/download_wg1/" + token_of("off") + "/off/main/main", 404, "WireGuard not enabled"},
      {"/download_wg1/" + t + "/alice/main_tunnel/8", 404, "Tunnel not found"},
      {"/download_wg1/" + t + "/alice/node/999", 404, "Node not found"},
      {"/download_wg1/" + t + "/alice/node/abc", 500, ""},
      {"/download_wg1/" + t + "/alice/node_tunnel/" + std::to_string(of_main.id), 404,
       "Tunnel not found"},
      {"/download_wg1/" + t + "/alice/relay/1", 400, "Invalid server type"},
      {"/download_wg1/" + t + "/alice/node_tunnel/" + std::to_string(blank), 500, "Invalid host"},
      {"/download_wg1/" + t + "/alice/node/" + std::to_string(bare.id), 500,
       "Server WireGuard public key not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Fetched reply = fetch(c.path);
    EXPECT_EQ(reply.status, c.status);
    if (c.body == "<page>") {
      EXPECT_NE(reply.body.find("<h1 class=\"display-4\">404</h1>"), std::string::npos);
    } else if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // The credentials made on the way stayed, and no file was written.
  EXPECT_TRUE(reload("alice").wg1_private_key.has_value());
  EXPECT_FALSE(reload("off").wg1_private_key.has_value());
  EXPECT_FALSE(reload("bad name").wg1_private_key.has_value());
  EXPECT_FALSE(root().exists("/root/wg1files"));

  // A folder that cannot be written.
  root().write("/root/wg1files", "not a folder");
  Fetched unwritable = download("alice", "main", "main");
  EXPECT_EQ(unwritable.status, 500);
  EXPECT_EQ(unwritable.body, "Failed to write config file");
  EXPECT_NE(panel_log().find("Failed to write WG1 conf file for alice: "), std::string::npos);
  EXPECT_EQ(panel_log().find("PrivateKey"), std::string::npos);

  std::filesystem::remove(root().path("/root/wg1files"));

  // Wrong tokens lock the name for this address, the right one included.
  for (int i = 0; i < users::TOKEN_MAX_FAILURES; ++i) {
    ASSERT_EQ(fetch("/download_wg1/000000/alice/main/main").status, 403);
  }
  EXPECT_EQ(download("alice", "node", std::to_string(keyed.id)).status, 403);
  timeutil::advance(users::TOKEN_LOCK_SECONDS + 1);
  EXPECT_EQ(download("alice", "node", std::to_string(keyed.id)).status, 200);
}

TEST_P(Wg1DownloadsTest, EachReplyCarriesItsOwnRequestsText) {
  // In ASCII mode both names come to the same file.
  for (const char* name : {"customer_0000101", "customer_0000102"}) {
    user(name, std::nullopt, [](core::User& u) { u.enable_wg1 = true; });
  }
  ASSERT_EQ(download("customer_0000101", "main", "main", "?emoji=0").status, 200);
  ASSERT_EQ(download("customer_0000102", "main", "main", "?emoji=0").status, 200);
  const std::string one = expected_conf("customer_0000101", main_key(), "vpn.example.com:51821");
  const std::string two = expected_conf("customer_0000102", main_key(), "vpn.example.com:51821");
  EXPECT_EQ(root().read("/root/wg1files/customer_000010.conf"), two);
  auto fetch_own = [&](const std::string& name) {
    return download(name, "main", "main", "?emoji=0");
  };
  EXPECT_EQ(testing::wrong_replies_at_once(fetch_own, {"customer_0000101", one},
                                           {"customer_0000102", two}, 15),
            0);
  const std::string left = root().read("/root/wg1files/customer_000010.conf");
  EXPECT_TRUE(left == one || left == two);
}

TEST_P(Wg1DownloadsTest, FileListReachesWhatTheKeyMay) {
  const int64_t shop = sub_admin();
  const int64_t other = sub_admin();
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    for (auto [key, owner] : {std::pair{"shop-key", shop}, std::pair{"other-key", other}}) {
      core::SubAdminApiKey row;
      row.key = key;
      row.sub_admin_id = owner;
      core::sub_admin_api_keys().insert(uow, row);
    }
  }));
  user("mine", shop, [](core::User& u) { u.enable_wg1 = true; });
  user("nobodys", std::nullopt, [](core::User& u) { u.enable_wg1 = true; });
  struct Case {
    const char* name;
    const char* key;
    const char* user;
    int status;
    json body;  // null: the list
  };
  const json hidden = {{"success", false}, {"message", HIDDEN}};
  const Case cases[] = {
      {"main key, a sub-admin's user", "main-key", "mine", 200, nullptr},
      {"main key, an owner-less user", "main-key", "nobodys", 200, nullptr},
      {"sub-admin key, its own user", "shop-key", "mine", 200, nullptr},
      {"sub-admin key, another's user", "other-key", "mine", 404, hidden},
      {"sub-admin key, an owner-less user", "shop-key", "nobodys", 404, hidden},
      {"main key, unknown name", "main-key", "ghost", 404, hidden},
      {"main key, name in another case", "main-key", "Mine", 404, hidden},
      {"no key", "", "mine", 401, {{"success", false}, {"message", "API key is missing"}}},
      {"unknown key",
       "nope",
       "mine",
       403,
       {{"success", false}, {"message", "Invalid or inactive API key"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetched reply = fetch(std::string("/api/v1/users/") + c.user + "/wg1_files", c.key);
    EXPECT_EQ(reply.status, c.status);
    json body = json::parse(reply.body, nullptr, false);
    if (c.body.is_null()) {
      EXPECT_EQ(body["success"], true);
      EXPECT_EQ(body["servers"][0]["filename"], std::string(c.user) + "-WG.conf");
    } else {
      EXPECT_EQ(body, c.body);
    }
  }

  // wg1 off: nothing listed, nothing made.
  user("plain", shop);
  Fetched off = fetch("/api/v1/users/plain/wg1_files", "shop-key");
  EXPECT_EQ(off.body, R"({"servers":[],"success":true,"wg1_enabled":false})"
                      "\n");
  EXPECT_FALSE(reload("plain").wg1_private_key.has_value());
}

TEST_P(Wg1DownloadsTest, FileListLinksAndUniqueNames) {
  std::vector<int64_t> ids;
  for (const char* title : {"Edge-7", "Edge", "Edge", "\xd8\xaa\xd9\x87\xd8\xb1\xd8\xa7\xd9\x86"}) {
    ids.push_back(node(title, [](core::Node& n) { n.wg1_public_key = "k"; }).id);
  }
  // The first node's title names the third one's id, as the suffixed name does.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow, "UPDATE node SET name = :n WHERE id = :id",
                {{"n", "Edge-" + std::to_string(ids[2])}, {"id", ids[0]}});
  }));
  std::string allowed;
  for (int64_t id : ids) allowed += (allowed.empty() ? "" : ",") + std::to_string(id);
  alice([&](core::User& u) { u.allowed_nodes = allowed; });

  Fetched first = fetch("/api/v1/users/alice/wg1_files", "main-key");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string token = token_of("alice");
  EXPECT_TRUE(reload("alice").wg1_private_key.has_value());
  json listed = json::parse(first.body);
  EXPECT_EQ(listed["wg1_enabled"], true);
  ASSERT_EQ(listed["servers"].size(), 6u);
  const std::string root_url = base() + "/download_wg1/" + token + "/alice/";
  const json& main = listed["servers"][0];
  EXPECT_EQ(main, json({{"address", "vpn.example.com:51821"},
                        {"download_url", root_url + "main/main"},
                        {"endpoint_id", "main"},
                        {"filename", "alice-WG.conf"},
                        {"is_main", true},
                        {"is_tunnel", false},
                        {"name", "WG"},
                        {"server_type", "main"}}));
  EXPECT_EQ(listed["servers"][1]["filename"], "alice-WG-Tunnel A.conf");
  EXPECT_EQ(listed["servers"][1]["download_url"], root_url + "main_tunnel/7");
  const std::string third = std::to_string(ids[2]);
  EXPECT_EQ(listed["servers"][2]["filename"], "alice-Edge-" + third + ".conf");
  EXPECT_EQ(listed["servers"][3]["filename"], "alice-Edge.conf");
  EXPECT_EQ(listed["servers"][4]["filename"], "alice-Edge-" + third + ".conf");  // not retested
  EXPECT_EQ(listed["servers"][4]["download_url"], root_url + "node/" + third);
  // Non-ASCII names travel as escapes.
  EXPECT_NE(first.body.find(R"("filename":"alice-\u062a\u0647\u0631\u0627\u0646.conf")"),
            std::string::npos);

  // The same links again; another host name gives links on that host, which download.
  Fetched again = fetch("/api/v1/users/alice/wg1_files", "main-key");
  EXPECT_EQ(again.body, first.body);
  Fetched other_host = fetch("/api/v1/users/alice/wg1_files", "main-key", "panel.example.com:8443");
  EXPECT_EQ(json::parse(other_host.body)["servers"][3]["download_url"],
            "http://panel.example.com:8443/download_wg1/" + token + "/alice/node/" +
                std::to_string(ids[1]));
  const std::string link = listed["servers"][3]["download_url"];
  Fetched followed = fetch(link.substr(base().size()));
  EXPECT_EQ(followed.status, 200);
  EXPECT_NE(followed.body.find("PublicKey = k\n"), std::string::npos);
}

// Each stored field that a configuration puts on a line (the user's, the node's, the settings'),
// holding a line feed, a carriage return or a NUL: no configuration and no file, the error page
// naming the row and the field; the sound value gives the configuration again.
TEST_P(Wg1DownloadsTest, AStoredFieldThatWouldBreakItsLineGivesNoConfiguration) {
  core::Node frankfurt = node("Frankfurt", [](core::Node& n) {
    n.wg1_public_key = *nodes::wg_key_generate().public_key;
    n.wg1_dns = "9.9.9.9";
    n.wg1_allowed_ips = "10.0.0.0/8";
  });
  alice();
  ASSERT_EQ(download("alice", "main", "main").status, 200);
  const core::User made = reload("alice");
  struct Field {
    const char* table;  // "node", "user" or "settings"
    const char* column;
    std::string sound;
    std::string type;  // the endpoint type downloaded
  };
  const Field fields[] = {
      {"node", "ip_address", frankfurt.ip_address, "node"},
      {"node", "wg1_dns", "9.9.9.9", "node"},
      {"node", "wg1_allowed_ips", "10.0.0.0/8", "node"},
      {"node", "wg1_public_key", *frankfurt.wg1_public_key, "node"},
      {"user", "wg1_ip", *made.wg1_ip, "main"},
      {"settings", "wg1_dns", "9.9.9.9", "main"},
      {"settings", "wg1_allowed_ips", "10.0.0.0/8", "main"},
  };
  auto store = [&](const Field& field, const std::string& value) {
    if (std::string(field.table) == "settings") return settings({{field.column, value}});
    const std::string table = field.table == std::string("user") ? "\"user\"" : field.table;
    const int64_t id = field.table == std::string("user") ? made.id : frankfurt.id;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(uow, "UPDATE " + table + " SET " + field.column + " = :v WHERE id = :id",
                  {{"v", value}, {"id", id}});
    }));
  };
  auto files = [&] {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root().path("/root/wg1files"))) {
      count += entry.is_regular_file();
    }
    return count;
  };
  for (const Field& field : fields) {
    const bool settings_row = field.table == std::string("settings");
    const std::string id = field.type == "node" ? std::to_string(frankfurt.id) : "main";
    for (const auto& [breaker, named] : tarvo::testing::kLineBreakers) {
      // PostgreSQL text holds no NUL: that road is SQLite's alone.
      if (tarvo::testing::is_nul(breaker) && !settings_row && engine() == db::Engine::postgres) {
        continue;
      }
      SCOPED_TRACE(std::string(field.table) + "." + field.column + " with " + named);
      store(field, field.sound + breaker + "PostUp = touch /tmp/pwned");
      const std::size_t before = files();
      const std::string row = settings_row ? "the settings"
                              : field.table == std::string("user")
                                  ? "user alice"
                                  : line_text::row_name("node", frankfurt.id, "Frankfurt");
      Fetched refused = download("alice", field.type, id);
      EXPECT_EQ(refused.status, 500);
      EXPECT_NE(refused.body.find(http::html_escape(
                    tarvo::testing::refusal_words(row, field.column, named, "a client profile"))),
                std::string::npos)
          << refused.body;
      EXPECT_EQ(refused.body.find("PostUp"), std::string::npos);
      EXPECT_EQ(files(), before);
    }
    store(field, field.sound);
    EXPECT_EQ(download("alice", field.type, id).status, 200);
  }
}

TARVO_ON_BOTH_ENGINES(Wg1DownloadsTest);

}  // namespace
}  // namespace tarvo::app
