// Creating and editing sing-box inbounds on both engines over loopback: the refusals in their
// order (nothing stored), the stored row and server rows, the provisioning on the main server
// (its configuration file read back) and on nodes (fake agents) with the creation's warnings,
// the update's re-provisioning, removals and user reconcile, and the API-key twins' replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "singbox_inbound_api_fixture.hpp"
#include "support/json_changes.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::FakeAgent;
using testing::RouteReply;

// Drives creation and editing through two doors, the admin's panel session and the API key twin,
// then checks the reply against what really happened: the stored row and its servers, the local
// configuration file, the recorded systemctl lines and the commands the fake agents received.
// Creation tests send bodies built from a valid one by changing a few keys. Update tests put their
// row straight into the database through the fixture, so the commands an agent holds afterwards
// come from the update alone. An agent has to listen on the same address its node row is given,
// which is why the two share an agent_address number.
constexpr const char* kPanelPath = "/api/v1/singbox/inbounds";
constexpr const char* kTwinPath = "/api/v1/public/singbox/inbounds";
// Compared as a whole object, so a denial carrying a further key would fail the test too.
const json kDenied = {{"success", false}, {"message", "Permission denied"}};

class SingboxInboundWriteTest : public testing::SingboxInboundApiTest {
 protected:
  RouteReply create(const json& body) { return as_admin("POST", kPanelPath, body.dump()); }
  // The main key is the default; the refusal checks pass a sub-admin's key or an empty one
  // instead.
  RouteReply create_with_key(const json& body, const std::string& key = kMainKey) {
    return with_key("POST", kTwinPath, key, body.dump());
  }
  // Covers the panel route alone; the tests spell out the twin's PUT with with_key and
  // public_path_of.
  RouteReply update(int64_t id, const json& body) {
    return as_admin("PUT", path_of(id), body.dump());
  }
  // A user with sing-box on who may use `tag` on the node `node_id`.
  void singbox_user(const std::string& name, const std::string& tag, int64_t node_id) {
    user(name, std::nullopt, [&](core::User& u) {
      u.enable_singbox = true;
      u.singbox_uuid = "uuid-" + name;
      // The column holds a JSON list as text, so the tag mv gives ["mv"]. The tag is joined in
      // without escaping and must hold no quote or backslash.
      u.allowed_singbox_inbounds = "[\"" + tag + "\"]";
      // A single id as plain decimal text, unlike the JSON list above.
      u.allowed_nodes = std::to_string(node_id);
    });
  }
};

// A body with some keys changed (a discarded value drops the key).
json with(json body, std::initializer_list<std::pair<const char*, json>> changes) {
  // The body is taken by value, so the shared valid body of a test stays as it was for the next
  // case.
  return ::tarvo::testing::with_changes(std::move(body), changes);
}
// Differs from nullptr, which keeps the key with a null value; the "no port" and "null port" cases
// need both forms.
const json kAbsent(json::value_t::discarded);

// Most bodies carry one fault. The order of the checks is pinned by those with two: a taken tag
// wins over a bad type, and plaintext trojan wins over a server list with nothing usable in it.
TEST_P(SingboxInboundWriteTest, CreationRefusalsComeInTheirOrderAndStoreNothing) {
  // Inactive and on no server, yet its tag and its port still count as taken.
  inbound("taken", 20010, {}, [](auto& r) { r.is_active = false; });
  const json ok = {
      {"tag", "new-1"}, {"type", "vless"}, {"listen_port", 20020}, {"server_ids", {"main"}}};
  const std::string tag_message = "Tag must be 2-50 chars, letters/numbers/-/_ only";
  const std::string select = "Select at least one server";
  // The twin words a missing, empty or non-list server_ids differently from the panel, hence the
  // separate text.
  const std::string required = R"(server_ids is required (e.g. ["main", "node_1"]))";
  struct Case {
    const char* what;
    json body;
    std::string panel;
    std::string twin = "";  // "" when the same
  };
  const std::vector<Case> cases = {
      {"no tag", with(ok, {{"tag", kAbsent}}), tag_message},
      {"one character", with(ok, {{"tag", "a"}}), tag_message},
      {"51 characters", with(ok, {{"tag", std::string(51, 't')}}), tag_message},
      {"a space", with(ok, {{"tag", "a b"}}), tag_message},
      {"a dot", with(ok, {{"tag", "a.b"}}), tag_message},
      {"a non-ASCII letter", with(ok, {{"tag", "d\u00e41"}}), tag_message},
      {"tag taken before a bad type", with(ok, {{"tag", " taken "}, {"type", "tuic"}}),
       "Tag 'taken' already exists"},
      {"type tuic", with(ok, {{"type", "tuic"}}), "Invalid inbound type"},
      {"no port", with(ok, {{"listen_port", kAbsent}}), "Invalid port number"},
      {"null port", with(ok, {{"listen_port", nullptr}}), "Invalid port number"},
      {"text port", with(ok, {{"listen_port", "abc"}}), "Invalid port number"},
      {"port 1023", with(ok, {{"listen_port", 1023}}), "Invalid port number"},
      {"port 65536", with(ok, {{"listen_port", "65536"}}), "Invalid port number"},
      {"port of an inactive inbound", with(ok, {{"listen_port", " 20010 "}}),
       "Port 20010 is already used by another sing-box inbound"},
      {"no servers", with(ok, {{"server_ids", kAbsent}}), select, required},
      {"empty servers", with(ok, {{"server_ids", json::array()}}), select, required},
      {"servers as text", with(ok, {{"server_ids", "main"}}), select, required},
      {"plaintext trojan", with(ok, {{"type", "trojan"}, {"server_ids", {"x"}}}),
       "Trojan requires TLS or REALITY security (plaintext Trojan defeats its own purpose)"},
      {"display name too long", with(ok, {{"display_name", std::string(101, 'd')}}),
       "display_name is too long"},
      {"ws path too long",
       with(ok, {{"transport", "ws"}, {"transport_path", "/" + std::string(255, 'p')}}),
       "transport_path is too long"},
      {"no usable server", with(ok, {{"server_ids", {"Main", "node-1", 3}}}),
       "No valid server_ids provided",
       R"(No valid server_ids provided (use "main" or "node_<id>"))"},
      {"server identifier too long", with(ok, {{"server_ids", {"node_" + std::string(46, '1')}}}),
       "server_ids is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RouteReply panel = create(c.body);
    EXPECT_EQ(panel.status, 400);
    EXPECT_EQ(panel.json, json({{"success", false}, {"message", c.panel}}));
    // The same body can go to the twin because the panel stored nothing; had it created the
    // inbound, the answer here would be that the tag already exists.
    RouteReply twin = create_with_key(c.body);
    EXPECT_EQ(twin.status, 400);
    EXPECT_EQ(twin.json,
              json({{"success", false}, {"message", c.twin.empty() ? c.panel : c.twin}}));
  }
  // Looked up once after the whole table, since an inbound left by any case with this tag would
  // still be there.
  EXPECT_FALSE(stored("new-1"));
  // No reload and no local configuration means that the refused requests, many of which name the
  // main server, never got as far as provisioning.
  EXPECT_TRUE(lines_of("systemctl").empty());
  EXPECT_TRUE(local_config().is_null());

  // The limits themselves pass.
  EXPECT_EQ(
      create(with(ok, {{"tag", "ab"}, {"listen_port", 1024}, {"server_ids", {"node_1"}}})).status,
      200);
  // 5 + 45 = 50 characters, one fewer than the refused identifier.
  const std::string longest_server = "node_" + std::string(45, '1');
  EXPECT_EQ(create(with(ok, {{"tag", std::string(50, 't')},
                             {"listen_port", 65535},
                             {"display_name", std::string(100, 'd')},
                             {"server_ids", {longest_server}}}))
                .status,
            200);
  // The identifier is kept in full although no such node exists: a missing node does not keep its
  // name from being stored.
  EXPECT_EQ(servers_of(stored(std::string(50, 't'))->id),
            (std::vector<std::string>{longest_server}));

  // A sub-admin's key is refused before the body is read, a changing request without a key
  // meets the CSRF refusal, and a sub-admin's session is sent to the login page.
  RouteReply refused = create_with_key(ok, seller_key());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json, kDenied);
  // The body is broken JSON. Getting the denial rather than a parse error shows that the key is
  // judged first.
  EXPECT_EQ(with_key("POST", kTwinPath, seller_key(), "[1").json, kDenied);
  EXPECT_EQ(with_key("POST", kTwinPath, "", ok.dump()).status, 403);
  EXPECT_EQ(send("POST", kPanelPath, seller(1), ok.dump(), kJson).status, 302);
  EXPECT_FALSE(stored("new-1"));
}

// One server after the other in the order given, a server named twice stored and tried once:
// the main server through its file, a node through its agent, a missing node passed over, a
// node id that is no number named as a warning.
TEST_P(SingboxInboundWriteTest, CreationStoresThenProvisionsEachServer) {
  // Has to be listening before the request, as creation calls the node's agent while it is being
  // handled.
  FakeAgent agent(agent_address(1), agent_done);
  int64_t n1 = node("n1", agent_address(1));
  // The values need tidying on purpose: spaces around the tag, type and main, capitals in the
  // type, the port as text, a blank display name and the first node named twice. The server key is
  // of no use to a vless inbound and must not be stored.
  const json body = {
      {"tag", " de-ws "},
      {"type", " VLESS "},
      {"listen_port", "20030"},
      {"display_name", "   "},
      {"transport", "ws"},
      {"transport_path", "/ws"},
      {"ss_server_key", "ignored"},
      {"server_ids", {" main ", node_key(n1), "node_abc", "node_9999", node_key(n1)}}};
  RouteReply reply = create(body);
  EXPECT_EQ(reply.status, 200);
  // Only node_abc is a warning. node_9999 is well formed but has no node behind it, so it is
  // passed over without a word.
  EXPECT_EQ(reply.json,
            json({{"success", true},
                  {"message",
                   "Inbound de-ws created successfully (provisioning warnings on: node_abc)"}}));

  std::optional<core::SingboxInbound> row = stored("de-ws");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->type, "vless");
  EXPECT_EQ(row->listen_port, 20030);
  EXPECT_EQ(row->transport, "ws");
  EXPECT_EQ(row->transport_path, "/ws");
  // A display name of spaces alone is stored as no name, not as an empty text.
  EXPECT_EQ(row->display_name, std::nullopt);
  EXPECT_EQ(row->ss_server_key, std::nullopt);
  EXPECT_EQ(row->is_active, true);
  EXPECT_EQ(row->is_default, false);
  EXPECT_TRUE(row->created_at);
  // Not the request's order, where node_abc stood before node_9999. The node named twice appears
  // once, and the server that failed stays assigned.
  EXPECT_EQ(servers_of(row->id),
            (std::vector<std::string>{"main", node_key(n1), "node_9999", "node_abc"}));

  std::vector<json> local = local_entries("de-ws");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]["listen"], "0.0.0.0");
  EXPECT_EQ(local[0]["users"], json::array());
  EXPECT_EQ(local[0]["transport"], json({{"type", "ws"}, {"path", "/ws"}}));
  // One reload for the one local change; a second line would mean that the main server was
  // provisioned twice.
  EXPECT_EQ(lines_of("systemctl"), (std::vector<std::string>{"systemctl reload tarvo-singbox"}));
  std::vector<json> sent = commands_of(agent);
  ASSERT_EQ(sent.size(), 1u);
  // Compared with the entry read from the local file, so the node and the main server must be
  // given the same definition.
  EXPECT_EQ(sent[0],
            json({{"command", "singbox_inbound_provision"}, {"inbound_definition", local[0]}}));
  // The reply names just the server; the reason for the failure is found in the log.
  EXPECT_NE(panel_log().find("sing-box provisioning failed for de-ws on node_abc: invalid "
                             "literal for int() with base 10: 'abc'"),
            std::string::npos);
}

// Every server failing is still a success, each failure named in the order tried; the twin
// answers 201 with the inbound's view, and shadowsocks inbounds get fresh server keys.
TEST_P(SingboxInboundWriteTest, FailuresAreWarningsAndTheTwinAnswersWithTheView) {
  FakeAgent refusing(agent_address(2), [](const tarvo::testing::HttpRequest&) {
    return tarvo::testing::HttpReply::json(R"({"error": "no"})", 500);
  });
  int64_t n2 = node("n2", agent_address(2));
  int64_t n3 = node("n3", agent_address(3));  // nothing listens there
  // Valid JSON whose inbounds value is not a list, so the local step cannot add an entry and the
  // main server fails as well.
  root().write(singbox::SINGBOX_CONFIG_PATH, R"({"inbounds": 5})");
  // The four servers fail in different ways: nothing listening, an id that is no number, an
  // unusable local file and an agent answering 500. The port 20031.9 is cut to 20031, not rounded.
  const json body = {{"tag", "ss-1"},
                     {"type", "shadowsocks"},
                     {"listen_port", 20031.9},
                     {"display_name", " Shadow "},
                     {"server_ids", {node_key(n3), "node_x1", "main", node_key(n2)}}};
  RouteReply reply = create_with_key(body);
  EXPECT_EQ(reply.status, 201);
  json answer = reply.json;
  // Exactly success, message and inbound.
  EXPECT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["message"], "Inbound ss-1 created successfully (provisioning warnings on: " +
                                   node_key(n3) + ", node_x1, main, " + node_key(n2) + ")");
  std::optional<core::SingboxInbound> row = stored("ss-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->listen_port, 20031);
  EXPECT_EQ(row->display_name, "Shadow");
  ASSERT_TRUE(row->ss_server_key);
  // The key is new on each creation, so its shape is checked and not its value: 24 characters
  // ending in =, as padded Base64 of 16 bytes has.
  EXPECT_EQ(row->ss_server_key->size(), 24u);
  EXPECT_EQ(row->ss_server_key->back(), '=');
  json view = answer["inbound"];
  EXPECT_EQ(view["id"], row->id);
  EXPECT_EQ(view["listen_port"], 20031);
  // Neither secret may leave through the view, not even the key just generated for this inbound.
  EXPECT_FALSE(view.contains("ss_server_key"));
  EXPECT_FALSE(view.contains("reality_private_key"));
  // All four are listed even though provisioning failed on them: the view shows the assignment,
  // not its outcome.
  EXPECT_EQ(view["servers"].size(), 4u);
  EXPECT_EQ(view["servers_display"].size(), 4u);
  // The failed local attempt must leave the file byte for byte as it was.
  EXPECT_EQ(root().read(singbox::SINGBOX_CONFIG_PATH), R"({"inbounds": 5})");
  EXPECT_NE(panel_log().find("sing-box local provision failed for ss-1"), std::string::npos);
  EXPECT_NE(panel_log().find("sing-box provisioning (public API) failed for ss-1 on node_x1: "),
            std::string::npos);
  // One request means that a refusing agent is not tried again.
  EXPECT_EQ(refusing.server.request_count(), 1u);

  // A missing node as the sole server gives a plain success without a warning. This one goes
  // through the panel, so key generation is seen on both routes.
  RouteReply again =
      create(with(body, {{"tag", "ss-2"}, {"listen_port", 20032}, {"server_ids", {"node_9999"}}}));
  EXPECT_EQ(again.json,
            json({{"success", true}, {"message", "Inbound ss-2 created successfully"}}));
  EXPECT_NE(stored("ss-2")->ss_server_key, row->ss_server_key);
}

// One row serves the whole table, so a body that slipped through would also disturb the cases
// after it.
TEST_P(SingboxInboundWriteTest, UpdateRefusalsStoreNothing) {
  // TLS is already stored so that the bogus flow is refused for its value and not for lacking TLS.
  core::SingboxInbound row = inbound("ed", 20040, {"main"}, [](auto& r) {
    r.display_name = "Edit me";
    r.security = "tls";
    r.tls_cert_path = "/c.pem";
    r.tls_key_path = "/k.pem";
  });
  inbound("other", 20041, {}, [](auto& r) { r.is_active = false; });
  const json not_found = {{"success", false}, {"message", "Inbound not found"}};
  // The port is bad too, yet the answer is 404: the row is looked up before the body is judged.
  EXPECT_EQ(update(row.id + 100, {{"listen_port", "x"}}).status, 404);
  EXPECT_EQ(update(row.id + 100, {{"listen_port", "x"}}).json, not_found);
  EXPECT_EQ(with_key("PUT", public_path_of(row.id + 100), kMainKey, "{}").json, not_found);
  // With a sub-admin's key even an id that does not exist is answered with the denial, so the
  // reply does not tell which ids exist.
  EXPECT_EQ(with_key("PUT", public_path_of(row.id + 100), seller_key(), "{}").json, kDenied);
  EXPECT_EQ(with_key("PUT", public_path_of(row.id), seller_key(), "{}").status, 403);

  const std::string invalid = "Invalid port number";
  const std::string select = "Select at least one server";
  struct Case {
    const char* what;
    json body;
    std::string message;
  };
  // Several bodies pair a valid new port, 20050 or 20051, with a later fault, which would expose a
  // port stored before all checks had passed. A server list that is present but empty, null or
  // unusable gets one and the same message here, unlike at creation.
  const std::vector<Case> cases = {
      {"text port", {{"listen_port", "abc"}}, invalid},
      {"empty port", {{"listen_port", ""}}, invalid},
      {"list port", {{"listen_port", json::array()}}, invalid},
      {"port 1023", {{"listen_port", 1023}}, invalid},
      {"port 65536", {{"listen_port", 65536}}, invalid},
      {"port of another inbound",
       {{"listen_port", 20041}},
       "Port 20041 is already used by another sing-box inbound"},
      {"a bad flow, checked with the stored TLS, with a port and a name",
       {{"listen_port", 20050}, {"display_name", "x"}, {"flow", "bogus"}},
       "Invalid flow value: bogus"},
      {"empty server list", {{"listen_port", 20051}, {"server_ids", json::array()}}, select},
      {"null server list", {{"listen_port", 20051}, {"server_ids", nullptr}}, select},
      {"servers as text", {{"listen_port", 20051}, {"server_ids", "main"}}, select},
      {"no usable server", {{"listen_port", 20051}, {"server_ids", {"Main", "node-1", 3}}}, select},
      {"display name too long",
       {{"display_name", std::string(101, 'd')}},
       "display_name is too long"},
      {"server identifier too long",
       {{"server_ids", {"main", "node_" + std::string(46, '1')}}},
       "server_ids is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both routes share their wording on updates, so one expected message is enough.
    for (bool twin : {false, true}) {
      RouteReply reply = twin ? with_key("PUT", public_path_of(row.id), kMainKey, c.body.dump())
                              : update(row.id, c.body);
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.json, json({{"success", false}, {"message", c.message}}));
    }
  }
  std::optional<core::SingboxInbound> after = stored(row.id);
  // Still the first port, although 20050 and 20051 were valid in the refused bodies.
  EXPECT_EQ(after->listen_port, 20040);
  EXPECT_EQ(after->display_name, "Edit me");
  EXPECT_EQ(after->flow, std::nullopt);
  EXPECT_EQ(servers_of(row.id), (std::vector<std::string>{"main"}));
  EXPECT_TRUE(lines_of("systemctl").empty());
  EXPECT_EQ(send("PUT", path_of(row.id), seller(1), "{}", kJson).status, 302);
}

// The edit is committed, then the inbound is provisioned on its new set, taken off the dropped
// servers and its users reconciled; the tag, type and server key in the body are ignored, and
// a server named twice is one server.
TEST_P(SingboxInboundWriteTest, UpdateStoresProvisionsRemovesAndReconciles) {
  FakeAgent kept(agent_address(4), agent_done);
  FakeAgent dropped(agent_address(5), agent_done);
  int64_t nk = node("kept", agent_address(4));
  int64_t nd = node("dropped", agent_address(5));
  core::SingboxInbound row = inbound("mv", 20060, {"main", node_key(nk), node_key(nd)},
                                     [](auto& r) { r.display_name = "Move"; });
  // Allowed on the kept node by id; the checks below expect the user in the main server's inbound
  // as well.
  singbox_user("alice", "mv", nk);

  const json body = {{"listen_port", 20061.9},
                     {"display_name", "  "},
                     {"tag", "renamed"},
                     {"type", "trojan"},
                     {"server_ids", {" main ", node_key(nk), node_key(nk)}}};
  RouteReply reply = update(row.id, body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, json({{"success", true}, {"message", "Inbound mv updated"}}));
  std::optional<core::SingboxInbound> after = stored(row.id);
  EXPECT_EQ(after->tag, "mv");
  EXPECT_EQ(after->type, "vless");
  EXPECT_EQ(after->listen_port, 20061);
  EXPECT_EQ(after->display_name, std::nullopt);
  // The list sent replaces the stored set: the dropped node is gone and the repeated one is held
  // once.
  EXPECT_EQ(servers_of(row.id), (std::vector<std::string>{"main", node_key(nk)}));

  // The local inbound holds the new port and, after the reconcile, its user.
  std::vector<json> local = local_entries("mv");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]["listen_port"], 20061);
  ASSERT_EQ(local[0]["users"].size(), 1u);
  EXPECT_EQ(local[0]["users"][0]["name"], "alice");
  std::vector<json> to_kept = commands_of(kept);
  // The order matters. The provisioning carries an empty user list, so the user sync has to follow
  // it or the inbound would be left without its users.
  ASSERT_EQ(to_kept.size(), 2u);
  EXPECT_EQ(to_kept[0]["command"], "singbox_inbound_provision");
  EXPECT_EQ(to_kept[0]["inbound_definition"]["listen_port"], 20061);
  EXPECT_EQ(to_kept[0]["inbound_definition"]["users"], json::array());
  EXPECT_EQ(to_kept[1]["command"], "singbox_sync_inbound_users");
  EXPECT_EQ(to_kept[1]["users"].size(), 1u);
  // The removal is the one command this node gets, and it names the inbound by tag.
  EXPECT_EQ(commands_of(dropped),
            (std::vector<json>{{{"command", "singbox_inbound_remove"}, {"inbound_tag", "mv"}}}));

  // An empty body through the twin commits nothing new, provisions again everywhere and
  // answers with the view.
  RouteReply twin = with_key("PUT", public_path_of(row.id), kMainKey, "{}");
  EXPECT_EQ(twin.status, 200);
  EXPECT_EQ(twin.json["message"], "Inbound mv updated");
  EXPECT_EQ(twin.json["inbound"]["servers"], json({"main", node_key(nk)}));
  EXPECT_EQ(twin.json["inbound"]["listen_port"], 20061);
  // The list holds everything the agent has received so far, so the second update shows as the
  // same pair repeated.
  EXPECT_EQ(command_names(kept),
            (std::vector<std::string>{"singbox_inbound_provision", "singbox_sync_inbound_users",
                                      "singbox_inbound_provision", "singbox_sync_inbound_users"}));
  // Still the single removal from before; the empty body dropped no server.
  EXPECT_EQ(commands_of(dropped).size(), 1u);

  // A body naming one type field revalidates the stored ones with it.
  RouteReply flow = update(row.id, {{"flow", "xtls-rprx-vision"},
                                    {"security", "tls"},
                                    {"tls_cert_path", "/c.pem"},
                                    {"tls_key_path", "/k.pem"}});
  EXPECT_EQ(flow.status, 200);
  after = stored(row.id);
  EXPECT_EQ(after->flow, "xtls-rprx-vision");
  EXPECT_EQ(after->security, "tls");
  // The body did not name the transport, so the stored value stays.
  EXPECT_EQ(after->transport, "tcp");
}

// A definition that cannot be built fails each server's attempt on its own: the error is
// logged, and the removals and the reconcile still run.
TEST_P(SingboxInboundWriteTest, UpdateGoesOnPastANodeWhoseDefinitionFails) {
  FakeAgent first(agent_address(6), agent_done);
  FakeAgent second(agent_address(7), agent_done);
  FakeAgent gone(agent_address(8), agent_done);
  int64_t n1 = node("first", agent_address(6));
  int64_t n2 = node("second", agent_address(7));
  int64_t n3 = node("gone", agent_address(8));
  // Written straight to the database. The update below names nothing but server_ids and is
  // accepted, so these REALITY values first cause trouble when the definition is built.
  core::SingboxInbound row =
      inbound("bad", 20070, {node_key(n1), node_key(n2), node_key(n3)}, [](auto& r) {
        r.security = "reality";
        r.reality_server_name = "example.com";
        r.reality_dest = "example.com:https";
        r.reality_private_key = "k";
      });
  singbox_user("bob", "bad", n2);
  RouteReply reply = update(row.id, {{"server_ids", {node_key(n1), node_key(n2)}}});
  EXPECT_EQ(reply.status, 200);
  // Unlike creation, the update's message does not mention the servers that failed; they are found
  // in the log alone.
  EXPECT_EQ(reply.json, json({{"success", true}, {"message", "Inbound bad updated"}}));
  for (int64_t id : {n1, n2}) {
    // A line for both nodes shows that the first failure did not end the loop.
    EXPECT_NE(panel_log().find("sing-box provisioning failed for bad on " + node_key(id)),
              std::string::npos);
  }
  // No provision command, since there was no definition to send, but the user sync still arrives.
  // The first node gets it too, although bob is allowed on the second.
  EXPECT_EQ(command_names(first), std::vector<std::string>{"singbox_sync_inbound_users"});
  EXPECT_EQ(command_names(second), std::vector<std::string>{"singbox_sync_inbound_users"});
  EXPECT_EQ(command_names(gone), std::vector<std::string>{"singbox_inbound_remove"});
}

// A TEST_P suite runs nothing until it is instantiated; this line gives the tests above their
// engines.
TARVO_ON_BOTH_ENGINES(SingboxInboundWriteTest);

}  // namespace
}  // namespace tarvo::app
