// The creation of WireGuard instances on both engines over loopback: the refusals in their
// order (nothing stored), the defaults and conversions of the stored row, the provisioning on
// the main server (recording stand-ins) and on a node (a fake agent) with its warnings, and
// the API-key twin's 201 reply with the record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_changes.hpp"
#include "wg_instance_api_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::FakeAgent;
using testing::RouteReply;

// Both paths take the same JSON body, so one case can be sent to each and the two replies
// compared.
constexpr const char* kPanelPath = "/api/v1/wireguard/instances";
constexpr const char* kTwinPath = "/api/v1/public/wireguard/instances";

// Adds only the two senders; the rows, recorded commands, file tree and log that the tests inspect
// come from the base fixture.
class WgInstanceCreateTest : public testing::WgInstanceApiTest {
 protected:
  RouteReply create(const json& body) { return as_admin("POST", kPanelPath, body.dump()); }
  // The key is a parameter so that a test can also send a valid body with a key that must be
  // refused.
  RouteReply create_with_key(const json& body, const std::string& key = kMainKey) {
    return with_key("POST", kTwinPath, key, body.dump());
  }
};

TEST_P(WgInstanceCreateTest, RefusalsComeInTheirOrderAndStoreNothing) {
  // These two rows supply the conflicts: the default instance holds port 51821 and wg5 holds a
  // taken name.
  default_instance();
  instance("wg5", 51825);
  // Has no fault of its own, so each refusal below can come only from the fields a case changes.
  const json ok = {{"name", "wg7"}, {"port", 51827}, {"server_ids", {"main"}}};
  auto with = [&](std::initializer_list<std::pair<const char*, json>> changes) {
    return ::tarvo::testing::with_changes(ok, changes);
  };
  // A discarded value marks a field to leave out, which is not the same as sending null: "no port"
  // and "null port" are separate cases.
  const json absent(json::value_t::discarded);
  const std::string name_message = "Name must be wg2, wg3, ... (wg1 is reserved)";
  struct Case {
    const char* what;
    json body;
    std::string panel;
    std::string api = "";  // "" when the same
  };
  // Cases with two faults pin the order of the checks. wg1 with port "x" must get the name
  // message, a taken name also wins over a bad port, "abc" with a bad subnet gets the port
  // message, and a bad subnet with server "foo" gets the subnet message. The length cases sit one
  // past each limit: 16 characters for the name, 101 for the display name, 256 for the DNS text
  // and 51 for the server identifier. Port "51821" sent as text still collides, so it is compared
  // after conversion.
  const std::vector<Case> cases = {
      {"wg1", with({{"name", "wg1"}, {"port", "x"}}), name_message},
      {"wg0", with({{"name", "wg0"}}), name_message},
      {"wg01", with({{"name", "wg01"}}), name_message},
      {"upper case", with({{"name", "WG2"}}), name_message},
      {"wg2a", with({{"name", "wg2a"}}), name_message},
      {"no name", with({{"name", absent}}), name_message},
      {"longer than an interface name", with({{"name", "wg12345678901234"}}), name_message},
      {"name taken", with({{"name", "wg5"}, {"port", "x"}}), "Instance wg5 already exists"},
      {"no port", with({{"port", absent}}), "Invalid port number"},
      {"null port", with({{"port", nullptr}}), "Invalid port number"},
      {"text port", with({{"port", "abc"}, {"subnet", "bad"}}), "Invalid port number"},
      {"port 1023", with({{"port", 1023}}), "Invalid port number"},
      {"port 65536", with({{"port", 65536}}), "Invalid port number"},
      {"port 0", with({{"port", 0}}), "Invalid port number"},
      {"port of wg1", with({{"port", "51821"}}),
       "Port 51821 is already used by another WireGuard instance"},
      {"no servers", with({{"server_ids", absent}}), "Select at least one server",
       R"(server_ids is required (e.g. ["main", "node_1"]))"},
      {"empty servers", with({{"server_ids", json::array()}}), "Select at least one server",
       R"(server_ids is required (e.g. ["main", "node_1"]))"},
      {"servers as text", with({{"server_ids", "main"}}), "Select at least one server",
       R"(server_ids is required (e.g. ["main", "node_1"]))"},
      {"bad subnet", with({{"subnet", "10.300.0.0/16"}, {"server_ids", {"foo"}}}),
       "Invalid subnet"},
      {"display name too long", with({{"display_name", std::string(101, 'd')}}),
       "display_name is too long"},
      {"dns too long", with({{"dns", std::string(256, '1')}}), "dns is too long"},
      {"no valid server", with({{"server_ids", {"foo", 5}}}), "No valid server_ids provided",
       R"(No valid server_ids provided (use "main" or "node_<id>"))"},
      {"server identifier too long", with({{"server_ids", {"node_" + std::string(46, '1')}}}),
       "server_ids is too long"},
  };
  // The second request relies on the first having stored nothing: a row left by the panel route
  // would turn the twin's expected message into a name or port conflict.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RouteReply panel = create(c.body);
    EXPECT_EQ(panel.status, 400);
    EXPECT_EQ(panel.json, json({{"success", false}, {"message", c.panel}}));
    RouteReply twin = create_with_key(c.body);
    EXPECT_EQ(twin.status, 400);
    // An empty `api` means that both routes use the same words; only the server_ids messages
    // differ.
    EXPECT_EQ(twin.json, json({{"success", false}, {"message", c.api.empty() ? c.panel : c.api}}));
  }
  // wg7 is the name in every case that does not change the name, so a single lookup covers all of
  // those.
  EXPECT_FALSE(stored("wg7"));
  EXPECT_TRUE(lines_of("systemctl").empty());

  // The limits themselves pass: 15 characters, 100, 255 and 50.
  json longest = with({{"name", "wg1234567890123"},
                       {"display_name", std::string(100, 'd')},
                       {"dns", std::string(255, '1')},
                       {"server_ids", {"node_" + std::string(45, '1')}}});
  // One body carries all four maximum lengths. Its 45-digit node id belongs to no stored node, yet
  // the request succeeds, because the identifier is checked for form and length and not for an
  // existing node.
  EXPECT_EQ(create(longest).status, 200);
  EXPECT_TRUE(stored("wg1234567890123"));

  // A sub-admin's key is refused before the body is read; a changing request without a key
  // meets the CSRF refusal.
  RouteReply refused = create_with_key(ok, sub_admin_key(sub_admin()));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json, json({{"success", false}, {"message", "Permission denied"}}));
  EXPECT_EQ(with_key("POST", kTwinPath, "", ok.dump()).status, 403);
  // The panel route answers a seller with a redirect where the twin answers 403. The body is
  // valid, so the status depends on the caller alone.
  EXPECT_EQ(send("POST", kPanelPath, seller(1), ok.dump(), kJson).status, 302);
  // Checked again because the last requests carried a body that would have created wg7 if one of
  // them had got through.
  EXPECT_FALSE(stored("wg7"));
}

// One server after the other: the main server through the local steps, a node through its
// agent, an unknown node passed over, a node id that is no number named as a warning; a server
// named twice gets one association row.
TEST_P(WgInstanceCreateTest, PanelCreationStoresThenProvisionsEachServer) {
  // The agent must listen on the address that the node row carries, otherwise the provisioning
  // request would not reach it.
  FakeAgent agent(agent_address(1), agent_done);
  const int64_t berlin = node("Berlin", agent_address(1));
  // Seven server entries become four rows: "foo" is dropped, the padded Berlin key is trimmed and
  // then matches its second mention, and "main" is merged with its repeat. The name is trimmed
  // too, and port 51823.9 is cut to 51823 rather than rounded.
  RouteReply reply = create({{"name", " wg3 "},
                             {"port", 51823.9},
                             {"server_ids",
                              {"main", "foo", " " + node_key(berlin) + " ", "node_99", "node_x",
                               "main", node_key(berlin)}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A warning does not change the outcome: the status stays 200 and the row is kept, with the
  // server named in the message.
  EXPECT_EQ(reply.json, json({{"success", true},
                              {"message",
                               "Instance wg3 created successfully (provisioning warnings on: "
                               "node_x)"}}));
  std::optional<core::WireGuardInstance> row = stored("wg3");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->port, 51823);
  // No subnet, display name, DNS, allowed IPs, MTU or keepalive was sent, so the values from here
  // on are defaults. The display name falls back to the trimmed instance name, and the MTU stays
  // null while the keepalive becomes 25.
  EXPECT_EQ(row->subnet, "10.202.0.0/16");
  EXPECT_EQ(row->display_name, "wg3");
  EXPECT_EQ(row->dns, "1.1.1.1");
  EXPECT_EQ(row->allowed_ips, "0.0.0.0/0, ::/0");
  EXPECT_EQ(row->mtu, std::nullopt);
  EXPECT_EQ(row->keepalive, 25);
  EXPECT_EQ(row->is_active, true);
  EXPECT_EQ(row->is_default, false);
  std::vector<std::string> servers = servers_of(row->id);
  // The order of the rows is not part of the check. The expected list is written in text order, in
  // which a low id such as node_1 comes before node_99 and node_99 before node_x.
  std::sort(servers.begin(), servers.end());
  EXPECT_EQ(servers, (std::vector<std::string>{"main", node_key(berlin), "node_99", "node_x"}));

  const json commands = agent.commands();
  // Must stop the test here, since back() on an empty array is undefined.
  ASSERT_FALSE(commands.empty());
  // Looks only at the last batch, so earlier requests to the agent do not matter. The port arrives
  // already converted to a whole number.
  EXPECT_EQ(commands.back()["commands"][0], json({{"command", "wg_instance_provision"},
                                                  {"instance", "wg3"},
                                                  {"port", 51823},
                                                  {"subnet", "10.202.0.0/16"}}));
  const std::vector<std::string> systemctl = lines_of("systemctl");
  // Each line may stand anywhere among the recorded calls; neither their order nor extra calls
  // fail the test.
  for (const char* line : {"systemctl enable wg-quick@wg3", "systemctl start wg-quick@wg3"}) {
    EXPECT_NE(std::find(systemctl.begin(), systemctl.end(), line), systemctl.end()) << line;
  }
  EXPECT_NE(root().read("/etc/wireguard/wg3_base.conf").find("ListenPort = 51823"),
            std::string::npos);
  // The reply names only the server, while the cause goes to the panel log. The quoted 'x' is what
  // follows "node_" in the identifier.
  EXPECT_NE(panel_log().find(
                "Provisioning failed for wg3 on node_x: invalid literal for int() with base 10: "
                "'x'"),
            std::string::npos);
}

// The twin answers 201 with the record; the client texts lose their control characters, so no
// line can be added to users' client files; a failed local provisioning is a warning.
TEST_P(WgInstanceCreateTest, TwinAnswersTheRecordAndCleansTheClientTexts) {
  RouteReply reply = create_with_key({{"name", "wg4"},
                                      {"port", "51824"},
                                      {"subnet", "fd00::/64"},
                                      {"display_name", "  Office  "},
                                      {"dns", "8.8.8.8\nPostUp = touch /tmp/x\x7f"},
                                      {"allowed_ips", "0.0.0.0/0\r\n[Peer]\t"},
                                      {"mtu", 1380},
                                      {"keepalive", "0"},
                                      {"server_ids", {"main"}}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  const std::optional<core::WireGuardInstance> row = stored("wg4");
  ASSERT_TRUE(row);
  // Compares the whole reply, so an added or missing field fails the test. The id is taken from
  // the stored row because the database assigns it.
  EXPECT_EQ(reply.json,
            json({{"success", true},
                  {"message", "Instance wg4 created successfully (provisioning warnings on: main)"},
                  {"instance",
                   {{"id", row->id},
                    {"name", "wg4"},
                    {"port", 51824},
                    {"subnet", "fd00::/64"},
                    {"is_active", true},
                    {"is_default", false},
                    {"display_name", "Office"},
                    {"dns", "8.8.8.8PostUp = touch /tmp/x"},
                    {"mtu", 1380},
                    {"allowed_ips", "0.0.0.0/0[Peer]"},
                    {"keepalive", 0},
                    {"servers", {"main"}},
                    {"servers_display", {{{"id", "main"}, {"name", "Main Server"}}}}}}}));
}

// Values that cannot be read as a number fall back instead of being refused: the MTU to null, the
// keepalive to 25. Zero is kept for both, false counts as 0 for the keepalive, " 1400 " gives 1400
// and 30.7 gives 30.
TEST_P(WgInstanceCreateTest, MtuAndKeepaliveConversions) {
  struct Case {
    json mtu, keepalive;  // discarded: not sent
    std::optional<int> stored_mtu, stored_keepalive;
  };
  const json absent(json::value_t::discarded);
  const Case cases[] = {
      {absent, absent, std::nullopt, 25},
      {nullptr, nullptr, std::nullopt, 25},
      {"", "", std::nullopt, 25},
      {"abc", "x", std::nullopt, 25},
      {0, 0, 0, 0},
      {" 1400 ", 30.7, 1400, 30},
      {json::array(), false, std::nullopt, 0},
  };
  // Rows of earlier cases stay stored, so each case needs a fresh name and port. The name is built
  // before the increment: the first case is wg52000 on port 52000, the next wg52001 on 52001.
  int port = 52000;
  for (const Case& c : cases) {
    const std::string name = "wg" + std::to_string(port);
    SCOPED_TRACE(name);
    // node_99 has no row and is passed over without a warning, which is why the message below has
    // no warning suffix.
    json body = {{"name", name}, {"port", port++}, {"server_ids", {"node_99"}}};
    // Skipping the assignment leaves the key out of the body altogether, so the case differs from
    // the one that sends null.
    if (!c.mtu.is_discarded()) body["mtu"] = c.mtu;
    if (!c.keepalive.is_discarded()) body["keepalive"] = c.keepalive;
    RouteReply reply = create_with_key(body);
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(reply.json["message"], "Instance " + name + " created successfully");
    std::optional<core::WireGuardInstance> row = stored(name);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->mtu, c.stored_mtu);
    EXPECT_EQ(row->keepalive, c.stored_keepalive);
  }
}

// TEST_P bodies run only for an instantiated suite, so a new parameterized fixture needs a line
// like this of its own.
TARVO_ON_BOTH_ENGINES(WgInstanceCreateTest);

}  // namespace
}  // namespace tarvo::app
