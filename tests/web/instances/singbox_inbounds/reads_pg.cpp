// The read side of the sing-box inbound API on both engines over loopback: the inbound view
// with its key order and server display entries, the lists and one inbound for the main admin
// and a main-admin key, the active inbounds of a session or a key by role, the port suggestion,
// and the REALITY key pair from a stand-in sing-box at its installed path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/model.hpp"
#include "singbox_inbound_api_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using tarvo::testing::Reply;
using testing::RouteReply;

class SingboxInboundReadsTest : public testing::SingboxInboundApiTest {};

TEST_P(SingboxInboundReadsTest, ViewsListsAndOneInbound) {
  const json empty = {{"success", true}, {"inbounds", json::array()}};
  EXPECT_EQ(as_admin("GET", "/api/v1/singbox/inbounds").json, empty);
  EXPECT_EQ(as_admin("GET", "/api/v1/singbox/active_inbounds").json, empty);
  EXPECT_EQ(with_key("GET", "/api/v1/public/singbox/inbounds", kMainKey).json, empty);
  EXPECT_EQ(with_key("GET", "/api/v1/public/singbox/my_inbounds", kMainKey).json, empty);

  int64_t de1 = node("de-1", "127.0.0.9");
  core::SingboxInbound real = inbound("b-real", 20001, {"main", node_key(de1)}, [](auto& r) {
    r.security = "reality";
    r.reality_private_key = "PRIVATE";
    r.reality_public_key = "PUBLIC";
    r.reality_short_ids = "ab, cd";
    r.reality_server_name = "www.example.com";
    r.reality_dest = "www.example.com:443";
    r.flow = "xtls-rprx-vision";
    r.display_name = "Reality";
  });
  inbound("a-ss", 20002, {}, [](auto& r) {
    r.type = "shadowsocks";
    r.transport.reset();
    r.ss_server_key = "SERVERKEY";
    r.is_active = false;
  });
  inbound("c-gone", 20003, {"node_9999"}, [](auto& r) { r.display_name = ""; });

  RouteReply list = as_admin("GET", "/api/v1/singbox/inbounds");
  ASSERT_EQ(list.status, 200);
  json views = list.json["inbounds"];
  ASSERT_EQ(views.size(), 3u);
  const json expected_real =
      json::parse(R"({"id": )" + std::to_string(real.id) +
                  R"(, "tag": "b-real", "type": "vless", "listen_port": 20001, "transport": "tcp",
          "transport_path": null, "security": "reality", "tls_cert_path": null,
          "tls_key_path": null, "reality_server_name": "www.example.com",
          "reality_dest": "www.example.com:443", "reality_short_ids": "ab, cd",
          "reality_public_key": "PUBLIC", "flow": "xtls-rprx-vision", "hy2_up_mbps": null,
          "hy2_down_mbps": null, "hy2_obfs_password": null, "hy2_masquerade_url": null,
          "is_active": true, "is_default": false, "display_name": "Reality",
          "servers": ["main", ")" +
                  node_key(de1) + R"("], "servers_display": [{"id": "main", "name": "Main Server"},
          {"id": ")" +
                  node_key(de1) + R"(", "name": "Node: de-1"}]})");
  // Stored values as they are; no private key, server key or time.
  EXPECT_EQ(views[1], expected_real);
  EXPECT_EQ(views[0]["tag"], "a-ss");
  EXPECT_EQ(views[0]["is_active"], false);
  EXPECT_EQ(views[0]["display_name"], nullptr);
  EXPECT_FALSE(views[0].contains("ss_server_key"));
  EXPECT_EQ(views[0]["servers"], json::array());
  EXPECT_EQ(views[0]["servers_display"], json::array());
  EXPECT_EQ(views[2]["display_name"], "");
  EXPECT_EQ(views[2]["servers_display"],
            json::parse(R"([{"id": "node_9999", "name": "node_9999"}])"));

  RouteReply one = as_admin("GET", path_of(real.id));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.json, json({{"success", true}, {"inbound", expected_real}}));
  const json not_found = {{"success", false}, {"message", "Inbound not found"}};
  RouteReply missing = as_admin("GET", path_of(real.id + 100));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, not_found);

  // A main-admin key gets the panel's answers; a sub-admin key is refused before any read.
  EXPECT_EQ(with_key("GET", "/api/v1/public/singbox/inbounds", kMainKey).body, list.body);
  EXPECT_EQ(with_key("GET", public_path_of(real.id), kMainKey).body, one.body);
  EXPECT_EQ(with_key("GET", public_path_of(real.id + 100), kMainKey).json, not_found);
  const std::string seller_api_key = seller_key();
  for (const std::string& path : {std::string("/api/v1/public/singbox/inbounds"),
                                  public_path_of(real.id), public_path_of(real.id + 100)}) {
    SCOPED_TRACE(path);
    RouteReply refused = with_key("GET", path, seller_api_key);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json, json({{"success", false}, {"message", "Permission denied"}}));
  }
  // The panel views are the main admin's: others are sent to the login page.
  EXPECT_EQ(send("GET", "/api/v1/singbox/inbounds", seller(1)).status, 302);
  EXPECT_EQ(send("GET", path_of(real.id), nullptr).status, 302);
}

TEST_P(SingboxInboundReadsTest, ActiveInboundsFollowTheRole) {
  inbound("a", 20001, {}, [](auto& r) { r.display_name = "Alpha"; });
  inbound("b", 20002);
  inbound("c", 20003, {}, [](auto& r) { r.display_name = ""; });
  inbound("d", 20004, {}, [](auto& r) { r.is_active = false; });
  auto entry = [&](const std::string& tag, const std::string& shown, int port) {
    return json{{"id", stored(tag)->id},
                {"tag", tag},
                {"type", "vless"},
                {"display_name", shown},
                {"listen_port", port}};
  };
  const json all =
      json::array({entry("a", "Alpha", 20001), entry("b", "b", 20002), entry("c", "c", 20003)});
  RouteReply admin_list = as_admin("GET", "/api/v1/singbox/active_inbounds");
  EXPECT_EQ(admin_list.json, json({{"success", true}, {"inbounds", all}}));
  EXPECT_EQ(with_key("GET", "/api/v1/public/singbox/my_inbounds", kMainKey).json, admin_list.json);

  struct Case {
    const char* what;
    bool allow;
    std::optional<std::string> allowed;
    json inbounds;
  };
  const std::vector<Case> cases = {
      {"a and c of a, b, c; an inactive and a missing tag", true, R"(["c", "d", "zz", "a"])",
       json::array({entry("a", "Alpha", 20001), entry("c", "c", 20003)})},
      {"sing-box not allowed", false, R"(["a", "b"])", json::array()},
      {"null list", true, std::nullopt, json::array()},
      {"empty text", true, "", json::array()},
      {"empty list", true, "[]", json::array()},
      {"not JSON", true, "[\"a\"", json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t id = sub_admin([&](core::SubAdmin& s) {
      s.allow_singbox = c.allow;
      s.allowed_singbox_inbounds = c.allowed;
    });
    const json expected = {{"success", true}, {"inbounds", c.inbounds}};
    EXPECT_EQ(send("GET", "/api/v1/singbox/active_inbounds", seller(id)).json, expected);
    EXPECT_EQ(with_key("GET", "/api/v1/public/singbox/my_inbounds", sub_admin_key(id)).json,
              expected);
  }
  EXPECT_EQ(send("GET", "/api/v1/singbox/active_inbounds", nullptr).status, 302);
}

TEST_P(SingboxInboundReadsTest, PortSuggestion) {
  auto suggested = [&](const std::string& key = "") {
    RouteReply reply = key.empty() ? as_admin("GET", "/api/v1/singbox/suggest_port")
                                   : with_key("GET", "/api/v1/public/singbox/suggest_port", key);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json["success"], true);
    return reply.json["port"];
  };
  EXPECT_EQ(suggested(), 20000);
  EXPECT_EQ(suggested(), 20000);  // nothing is reserved
  inbound("outside-1", 443);
  inbound("outside-2", 60000);
  EXPECT_EQ(suggested(), 20000);
  // Inactive inbounds and inbounds only a node carries count as well.
  inbound("inactive", 20000, {}, [](auto& r) { r.is_active = false; });
  EXPECT_EQ(suggested(), 20001);
  inbound("on-node", 20001, {"node_1"});
  inbound("third", 20003);
  EXPECT_EQ(suggested(), 20002);
  EXPECT_EQ(suggested(kMainKey), 20002);

  // Every port of the window taken: 409, even with ports above it free.
  EXPECT_TRUE(accepted([](db::UnitOfWork& uow) {
    db::execute(uow,
                "WITH RECURSIVE p(n) AS (SELECT 20002 UNION ALL SELECT n + 1 FROM p "
                "WHERE n < 59999) INSERT INTO singbox_inbound (tag, type, listen_port, security) "
                "SELECT 'p' || CAST(n AS TEXT), 'vless', n, 'none' FROM p WHERE n != 20003");
  }));
  const json none_free = {{"success", false}, {"message", "No free port found automatically."}};
  RouteReply full = as_admin("GET", "/api/v1/singbox/suggest_port");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.json, none_free);
  EXPECT_EQ(with_key("GET", "/api/v1/public/singbox/suggest_port", kMainKey).json, none_free);

  RouteReply refused = with_key("GET", "/api/v1/public/singbox/suggest_port", seller_key());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json, json({{"success", false}, {"message", "Permission denied"}}));
}

TEST_P(SingboxInboundReadsTest, RealityKeyPairFromTheExecutable) {
  const std::string panel = "/api/v1/singbox/generate_reality_keypair";
  const std::string twin = "/api/v1/public/singbox/generate_reality_keypair";
  // The fixture's output: the public key first, other lines ignored, values trimmed.
  standins_->queue("tarvo-singbox",
                   {.out = "PublicKey: pub-KEY \nnote: x\nPrivateKey:  priv:KEY\n"});
  standins_->queue("tarvo-singbox", {.out = " 0123456789abcdef\n"});
  RouteReply made = as_admin("GET", panel);
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.json, json({{"success", true},
                             {"private_key", "priv:KEY"},
                             {"public_key", "pub-KEY"},
                             {"short_id", "0123456789abcdef"}}));
  EXPECT_EQ(lines_of("tarvo-singbox"),
            (std::vector<std::string>{"tarvo-singbox generate reality-keypair",
                                      "tarvo-singbox generate rand --hex 8"}));

  const std::string pair = "PrivateKey: a\nPublicKey: b\n";
  const json failed = {{"success", false}, {"message", "Key generation failed"}};
  const json unparsed = {{"success", false}, {"message", "Could not parse generated keypair"}};
  struct Case {
    const char* what;
    std::vector<Reply> runs;
    int status;
    json body;
    size_t runs_made;
    bool logged = false;
  };
  const std::vector<Case> cases = {
      {"key pair run exits 1", {{.status = 1, .out = pair, .err = "boom"}}, 500, failed, 1},
      {"no public key line", {{.out = "PrivateKey: a\n"}}, 500, unparsed, 1},
      {"empty public key", {{.out = "PrivateKey: a\nPublicKey:\n"}}, 500, unparsed, 1},
      {"indented private key", {{.out = " PrivateKey: a\nPublicKey: b\n"}}, 500, unparsed, 1},
      {"the last line wins", {{.out = pair + "PrivateKey: \n"}}, 500, unparsed, 1},
      {"short id run exits 1",
       {{.out = pair}, {.status = 1, .out = "ffff"}},
       200,
       {{"success", true}, {"private_key", "a"}, {"public_key", "b"}, {"short_id", ""}},
       2},
      {"output that is not UTF-8",
       {{.out = "PrivateKey: \xff\nPublicKey: b\n"}},
       500,
       failed,
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& path : {panel, twin}) {
      standins_->clear_calls();
      for (const Reply& run : c.runs) standins_->queue("tarvo-singbox", run);
      std::string log_before = panel_log();
      RouteReply reply = path == panel ? as_admin("GET", path) : with_key("GET", path, kMainKey);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.json, c.body);
      EXPECT_EQ(standins_->calls("tarvo-singbox").size(), c.runs_made);
      EXPECT_EQ(panel_log() != log_before, c.logged);
    }
  }

  // No executable: the failure is logged with the view's prefix, never answered.
  std::remove(root().path(singbox::SINGBOX_BINARY_PATH).c_str());
  RouteReply missing = as_admin("GET", panel);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json, failed);
  EXPECT_NE(panel_log().find("sing-box REALITY keypair generation failed: "), std::string::npos);
  EXPECT_EQ(with_key("GET", twin, kMainKey).json, failed);
  EXPECT_NE(panel_log().find("sing-box REALITY keypair generation (public API) failed: "),
            std::string::npos);

  standins_->clear_calls();
  RouteReply refused = with_key("GET", twin, seller_key());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json, json({{"success", false}, {"message", "Permission denied"}}));
  EXPECT_EQ(send("GET", panel, seller(1)).status, 302);
  EXPECT_TRUE(standins_->calls("tarvo-singbox").empty());
}

TARVO_ON_BOTH_ENGINES(SingboxInboundReadsTest);

}  // namespace
}  // namespace tarvo::app
