// The live-connection views over real HTTP on loopback, on both engines: a user's connections
// from every reader of the main server (a console fake, the L2TP files, a stand-in occtl,
// scripted wg dumps, a fake Clash API and the session activity cache) and from fake node agents
// with detailed status; who may ask; the 3 s reply cache; and one node's user status.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/model/servers.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/l2tp_cisco/active_l2tp_users.hpp"
#include "protocols/l2tp_cisco/cisco_sessions.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "protocols/singbox/singbox_sessions_fixture.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/instances/sessions.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sessions.hpp"
#include "support/http_server.hpp"
#include "support/user_route_fixture.hpp"
#include "users/subscription_token.hpp"
#include "users/token/failure_limit.hpp"
#include "users/traffic/session_activity_cache.hpp"

namespace tarvo::app::testing {
namespace connections_pg {
namespace {

using pyjson::Json;
using tarvo::testing::FakeConsole;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;

// An unknown name, another seller's user and a wrong token all get this same text, so the reply
// does not tell whether the name exists.
constexpr const char* kRefused = "User not found or permission denied";

// A wg dump with one peer line.
std::string wg_dump(const std::string& key, const std::string& allowed, int64_t rx) {
  // The first line describes the interface and the second the peer, with tabs between the fields.
  // The peer's latest handshake is fixed at 0, so the received-bytes counter `rx` is what differs
  // between two readings of the same peer.
  return "PRIV=\tPUB=\t51821\toff\n" + key + "\t(none)\t1.2.3.4:5\t" + allowed + "\t0\t" +
         std::to_string(rx) + "\t7\toff\n";
}

// Writes one client row per element, so a name given twice stands for two sessions. Those rows
// share one address, and the reader must still count both.
std::string console_status(const std::vector<std::string>& names) {
  std::string text = "TITLE,OpenVPN 2.6\r\nHEADER,CLIENT_LIST,Common Name\r\n";
  for (const std::string& name : names)
    text += "CLIENT_LIST," + name + ",203.0.113.9:4,10.8.0.9\r\n";
  return text + "END\r\n";
}

// Runs the view against fakes for each source it reads. The fixture owns the fakes and must take
// them down before the next case, because the readers keep their state in the process and not in
// this object.
class UserConnectionsTest : public UserRouteTest {
 protected:
  std::vector<std::string> tools() override { return session_tools(); }
  void before_start() override {
    reset_readers();
    // Consoles are told apart by port alone, so the host is moved to this case's own address.
    // Otherwise cases running in parallel would compete for the same ports.
    openvpn::set_local_console_host(address(0));
    // The port and protocol in this file become the "(UDP:1194)" part of the main server's OpenVPN
    // entries.
    root().write("/etc/openvpn/server/server.conf", "port 1194\nproto udp\ndev tun\n");
  }
  void before_stop() override {
    agents_.clear();
    consoles_.clear();
    clash_.reset();
    // The base address is process-wide. Left as it was, it would still point at the fake destroyed
    // just above.
    singbox::set_singbox_clash_api_base(singbox::SINGBOX_CLASH_API);
    reset_readers();
  }
  // These caches outlive a test. A kept console text, an earlier wg counter or an old activity
  // record would otherwise change which sessions the next case lists, so this runs both before the
  // start and at the end.
  static void reset_readers() {
    openvpn::reset_mgmt_console_state();
    l2tp_cisco::reset_cisco_sessions_cache();
    wireguard::reset_wg1_sessions();
    wireguard::reset_wg_instance_sessions();
    singbox::testing::reset_live_state();
    traffic::session_activity_cache().clear();
  }

  // The loopback addresses of this case in 127.0.187.x (cases and engines run in parallel).
  std::string address(int k) const { return case_address(187, 187, k, 8); }

  // Returns the body and also keeps the whole reply in `last_`, where callers find the status and
  // the parsed JSON. `query` is appended unchanged, so it must bring its own "?".
  std::string get(const std::string& name, const Json& session, const std::string& query = "") {
    RouteReply reply = send("GET", "/get_user_connections/" + name + query, session);
    last_ = reply;
    return reply.body;
  }
  // The connections of a request that must succeed.
  nlohmann::json connections(const std::string& name, const Json& session = admin(),
                             const std::string& query = "") {
    get(name, session, query);
    // These checks are the non-fatal kind because a function that returns a value cannot use the
    // ASSERT_ macros. A failed request therefore still runs on to the return below.
    EXPECT_EQ(last_.status, 200) << last_.body;
    EXPECT_EQ(last_.json["success"], true);
    return last_.json["connections"];
  }
  // Shortens each entry to its label and name, such as "OV Tehran (UDP:1194)", and keeps the
  // order. The protocol and transport_type keys are dropped here and need their own checks.
  static std::vector<std::string> names(const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const nlohmann::json& entry : list) {
      out.push_back(entry["protocol_label"].get<std::string>() + " " +
                    entry["name"].get<std::string>());
    }
    return out;
  }

  void console(int port, std::string status) {
    consoles_.push_back(
        std::make_unique<FakeConsole>(address(0), port, FakeConsole::replying(std::move(status))));
  }
  // The server is held through a unique_ptr, so the returned reference stays valid when later
  // calls grow the vector. It ends with `agents_.clear()`. The handler copies `body` because it
  // runs after this function has returned.
  HttpServer& agent(int k, std::string body) {
    agents_.push_back(
        std::make_unique<HttpServer>([body](const HttpRequest&) { return HttpReply::json(body); },
                                     address(k), nodes::AGENT_PORT));
    return *agents_.back();
  }
  core::Node node(const std::string& name, const std::string& ip, const char* status = "online",
                  const std::function<void(core::Node&)>& edit = {}) {
    core::Node row;
    row.name = name;
    row.ip_address = ip;
    row.status = status;
    // The default `edit` is an empty std::function, and calling that would throw. The edit has to
    // come before the insert for its changes to reach the stored row.
    if (edit) edit(row);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    return row;
  }
  void settings(const std::string& text) { root().write("/root/settings.json", text); }

  // alice live on every reader of the main server.
  void plant_main_server() {
    // The blank OpenVPN display name counts as not set, so those entries use "Tehran". " Fast " is
    // trimmed and gives "Fast (Tehran)".
    settings(R"j({"mother_ovpn_name": "Tehran", "main_openvpn_display_name": "  ",
                 "wg1_display_name": " Fast "})j");
    console(7505, console_status({"alice", "alice2", "bob", "alice"}));
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      // The management port leads the reader to the console opened on 7611 below. The public port
      // and protocol give "(TCP:443)", and the display name takes the place of "Tehran" before it.
      core::PortProtocol port{.public_port = 443, .protocol = "tcp", .management_port = 7611};
      port.display_name = "TCP Edge";
      core::port_protocols().insert(uow, port);
      core::port_servers().add(uow, port.id, "main");
      core::PortProtocol other{.public_port = 8443, .protocol = "udp", .management_port = 7612};
      core::port_protocols().insert(uow, other);  // on a node only: never read
      core::port_servers().add(uow, other.id, "node_1");
      for (const char* name : {"wg1", "wg2", "wg3"}) {
        core::WireGuardInstance instance{.name = name, .port = 51820 + name[2]};
        instance.subnet = std::string("10.7.") + name[2] + ".0/24";
        if (std::string(name) == "wg2") instance.display_name = "Gaming";
        if (std::string(name) == "wg3") instance.is_active = false;
        core::wireguard_instances().insert(uow, instance);
      }
      // The tag "solo" ties three things together: this row, the Clash connections of "vless/solo"
      // and the agents' "sing-box:solo" key. Through it the entries get the name "Reality" and the
      // transport "vless".
      core::SingboxInbound inbound{.tag = "solo", .type = "vless", .listen_port = 8443};
      inbound.display_name = "Reality";
      core::singbox_inbounds().insert(uow, inbound);
    }));
    console(7611, console_status({"alice"}));
    // This console does list alice, so reading the port that belongs to node_1 alone would add an
    // entry and fail the test.
    console(7612, console_status({"alice"}));
    root().write("/proc/net/dev", "Inter-|\n face |\n  ppp0: 1 2\n  ppp1: 3 4\n");
    // Five lines give a single entry. ppp0 appears twice but counts once, ppp9 is not among the
    // kernel's interfaces above, the fourth line has three fields and the last is bob's.
    root().write(l2tp_cisco::ACTIVE_L2TP_USERS_PATH,
                 "alice:ppp0\nalice:ppp0\nalice:ppp9\nalice:ppp1:x\nbob:ppp1\n");
    standins_->reply("occtl", {.out = R"j([{"ID": 4, "Username": "alice"},
                                          {"ID": 5, "Username": "bob"}])j"});
    root().write(wireguard::WG1_PEERS_DB, R"j({"alice": {"public_key": "A="}})j");
    ASSERT_TRUE(wireguard::wg_instance_save_peers("wg2", {{"alice", {{"public_key", "B="}}}}));
    // A peer is active once its counter has moved since the reading before.
    standins_->reply_to("wg", {"show", "wg1", "dump"}, {.out = wg_dump("A=", "10.201.0.4/32", 1)});
    standins_->reply_to("wg", {"show", "wg2", "dump"}, {.out = wg_dump("B=", "10.7.50.2/32", 1)});
    // These two calls are made for their side effect: they record a counter of 1 for each peer.
    // The request takes the second reading and finds 9, so this order of script, read, advance and
    // script again must stay.
    wireguard::get_local_wg1_peer_sessions();
    wireguard::get_local_wg_instance_sessions("wg2");
    timeutil::advance(3);
    standins_->reply_to("wg", {"show", "wg1", "dump"}, {.out = wg_dump("A=", "10.201.0.4/32", 9)});
    standins_->reply_to("wg", {"show", "wg2", "dump"}, {.out = wg_dump("B=", "10.7.50.2/32", 9)});
    clash_ = std::make_unique<singbox::testing::FakeClash>(address(1));
    singbox::set_singbox_clash_api_base(clash_->base());
    root().write(singbox::SINGBOX_CONFIG_PATH,
                 pyjson::dumps(singbox::testing::config_with(
                     {singbox::testing::inbound("vless", "solo", {"alice", "bob"})})));
    // bob's connection goes through the same inbound, so the list shows that sessions are picked
    // by user and not by tag.
    clash_->set_snapshot(singbox::testing::snapshot_of(
        {singbox::testing::conn("1", "vless/solo", "10.0.0.5", "alice", 52, 51),
         singbox::testing::conn("2", "vless/solo", "10.0.0.6", "bob", 1, 1)}));
  }

  RouteReply last_;
  std::vector<std::unique_ptr<FakeConsole>> consoles_;
  std::vector<std::unique_ptr<HttpServer>> agents_;
  std::unique_ptr<singbox::testing::FakeClash> clash_;
};

TEST_P(UserConnectionsTest, EveryServerInItsOrder) {
  plant_main_server();
  user("alice");
  node("Frankfurt", address(2), "online", [](core::Node& n) { n.wg1_display_name = "Quick"; });
  // The offline node has a working agent that would report a Cisco session. The missing entry and
  // the request count of 0 thus come from its status, not from a failed call.
  node("Paris", address(3), "offline");
  node("Refusing", address(4));  // nothing listens there
  node("Garbled", address(5));
  node("London", address(6), "online",
       [](core::Node& n) { n.openvpn_display_name = " London OV "; });
  // A node's "WireGuard (wg2)" and "sing-box:solo" take their display names from the rows planted
  // for the main server, giving "Gaming (Frankfurt)" and "Frankfurt (Reality)". The L2TP count of
  // 0 adds nothing.
  HttpServer& frankfurt = agent(2, R"j({"detailed": {"alice": {
      "1194/udp": {"active": 2}, "L2TP/IPsec": {"active": 0}, "WireGuard": {"active": 1},
      "WireGuard (wg2)": {"active": 1}, "sing-box:solo": {
    "active" : 1}
}
}
})j");
  HttpServer& paris = agent(3, R"j({"detailed": {"alice": {"Cisco AnyConnect": {"active": 1}}}})j");
  // A reply that is not JSON gives no entries for that node, and the nodes after it are still
  // read.
  agent(5, "<html>");
  // The Cisco key stands before "443/tcp" on purpose: the expected list keeps the agent's order,
  // while sorted keys would swap the two. bob's sessions must not appear.
  agent(6, R"j({"detailed": {"bob": {"1194/udp": {"active": 1}},
                             "alice": {"Cisco AnyConnect": {"active": 1}, "443/tcp": {"active": 1}}}})j");

  // The main server comes first, in the order OpenVPN, L2TP, Cisco, WireGuard, sing-box. The nodes
  // that answered follow, and their entries are not mixed.
  nlohmann::json list = connections("alice");
  EXPECT_EQ(names(list),
            (std::vector<std::string>{
                "OV Tehran (UDP:1194)", "OV Tehran (UDP:1194)", "OV TCP Edge (TCP:443)",
                "L2TP Tehran", "Cisco Tehran", "WG1 Fast (Tehran)", "WG2 Gaming (Tehran)",
                "sing-box Tehran (Reality)", "OV Frankfurt (UDP:1194)", "OV Frankfurt (UDP:1194)",
                "WG1 Quick (Frankfurt)", "WG2 Gaming (Frankfurt)", "sing-box Frankfurt (Reality)",
                "Cisco London", "OV London OV (TCP:443)"}));
  // The main server's entries carry three keys, sing-box's and the nodes' four.
  EXPECT_EQ(list[0], nlohmann::json::parse(R"j({"protocol": "openvpn", "protocol_label": "OV",
                                     "name": "Tehran (UDP:1194)"
  })j"));
  EXPECT_EQ(list[6], nlohmann::json::parse(R"j({"protocol": "wg2", "protocol_label": "WG2",
                                     "name": "Gaming (Tehran)"
  })j"));
  EXPECT_EQ(list[7], nlohmann::json::parse(R"j({"protocol": "singbox", "protocol_label": "sing-box",
                                     "name": "Tehran (Reality)", "transport_type": "vless"
  })j"));
  EXPECT_EQ(list[13], nlohmann::json::parse(R"j({"protocol": "cisco", "protocol_label": "Cisco",
                                      "name": "London", "transport_type": null})j"));
  EXPECT_EQ(frankfurt.requests().at(0).path, "/");
  EXPECT_EQ(paris.request_count(), 0u);  // offline nodes are not asked
  EXPECT_NE(panel_log().find("Could not get status from node agent at " + address(4)),
            std::string::npos);
}

TEST_P(UserConnectionsTest, NamesWithoutDisplayNamesAndAnUnknownUser) {
  // No server name in the settings: the store's default; no wg1 display name: the server's name
  // alone, as for OpenVPN.
  root().write("/etc/openvpn/server/server.conf", "port 2222\nproto tcp-server\n");
  console(7505, console_status({"carol"}));
  root().write(wireguard::WG1_PEERS_DB, R"j({"carol": {"public_key": "C="}})j");
  standins_->reply_to("wg", {"show", "wg1", "dump"}, {.out = wg_dump("C=", "10.201.0.5/32", 1)});
  wireguard::get_local_wg1_peer_sessions();
  timeutil::advance(3);
  // A counter that moves by one, from 1 to 2, is enough to make the peer active.
  standins_->reply_to("wg", {"show", "wg1", "dump"}, {.out = wg_dump("C=", "10.201.0.5/32", 2)});
  user("carol");
  // The protocol is upper-cased as a whole, so "tcp-server" becomes "TCP-SERVER". wg1 is listed
  // although this test adds no instance row for it.
  EXPECT_EQ(connections("carol"),
            nlohmann::json::parse(R"j([{"protocol": "openvpn", "protocol_label": "OV",
                             "name": "main server (TCP-SERVER:2222)"
  },
                            {"protocol": "wg1", "protocol_label": "WG1", "name": "main server"}])j"));
  user("nobody-online");
  // A known user without sessions gets a successful reply with an empty array, not a refusal or
  // null.
  EXPECT_EQ(connections("nobody-online"), nlohmann::json::array());
}

TEST_P(UserConnectionsTest, IdleSingboxSessionsAreLeftOut) {
  clash_ = std::make_unique<singbox::testing::FakeClash>(address(1));
  singbox::set_singbox_clash_api_base(clash_->base());
  root().write(singbox::SINGBOX_CONFIG_PATH,
               pyjson::dumps(singbox::testing::config_with(
                   {singbox::testing::inbound("vless", "solo", {"erin"})})));
  clash_->set_snapshot(singbox::testing::snapshot_of(
      {singbox::testing::conn("1", "vless/solo", "10.0.0.5", "erin", 60, 40)}));
  user("erin");
  // The key joins user, server, protocol and source address. It has to match the planted
  // connection exactly, or the records put below would not be found and the session would be
  // listed in all three cases.
  const std::string key = "erin|main|singbox|10.0.0.5";
  struct Case {
    const char* name;
    int64_t total;
    double age;
    size_t listed;
  };
  // A session is left out when both hold: its total equals the recorded one and the record is
  // older than 60 s. The connection's total is 60 + 40 = 100, so a recorded 99 counts as movement
  // and keeps it listed at 61 s.
  const Case cases[] = {
      {"total unchanged, 60 s", 100, 60, 1},
      {"total unchanged, 61 s", 100, 61, 0},
      {"total moved, 61 s", 99, 61, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is written anew in each pass, with its age measured back from the test clock,
    // since that clock moves on between the cases.
    traffic::session_activity_cache().put(key, {c.total, timeutil::now() - c.age});
    nlohmann::json list = connections("erin");
    EXPECT_EQ(list.size(), c.listed);
    // Without this step the next case would be answered with the list cached by this one.
    timeutil::advance(4);  // past the reply cache
  }
  // No inbound row for the tag: the server's name alone and no transport.
  traffic::session_activity_cache().clear();
  // With the activity cache cleared there is no earlier total to compare with, so the session
  // counts as live.
  EXPECT_EQ(connections("erin"),
            nlohmann::json::parse(R"j([{"protocol": "singbox", "protocol_label": "sing-box",
                             "name": "main server", "transport_type": null}])j"));
}

TEST_P(UserConnectionsTest, WhoMayAsk) {
  int64_t shop = sub_admin();
  int64_t other = sub_admin();
  core::User dana = user("dana", shop);
  // The token is made from the secret, the name and the user's own salt, which is why the same
  // token fails for "ghost" below.
  const std::string token = users::generate_obfuscated_token(kSecret, "dana", dana.token_salt);
  struct Case {
    const char* name;
    Json session;
    std::string path;
    int status;
    // Tells whether the reply carries Access-Control-Allow-Origin. It is true for the rows with a
    // token in the address, even a wrong one, and does not depend on the status.
    bool any_origin;
  };
  const Case cases[] = {
      {"nobody", nullptr, "dana", 404, false},
      {"admin, unknown name", admin(), "ghost", 404, false},
      {"admin, name in another case", admin(), "Dana", 404, false},
      {"another sub-admin", seller(other), "dana", 404, false},
      {"wrong token", nullptr, "dana?token=000000", 404, true},
      {"token of another name", nullptr, "ghost?token=" + token, 404, true},
      {"admin", admin(), "dana", 200, false},
      {"owner", seller(shop), "dana", 200, false},
      {"token", nullptr, "dana?token=" + token, 200, true},
      {"another sub-admin with the token", seller(other), "dana?token=" + token, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = send("GET", "/get_user_connections/" + c.path, c.session);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(reply.json, nlohmann::json({{"success", false}, {"message", kRefused}}));
    } else {
      EXPECT_EQ(reply.json, nlohmann::json({{"success", true}, {"connections", Json::array()}}));
    }
    // The same request goes out a second time to read its headers. The wrong token is therefore
    // counted twice for dana, which must stay below the lock limit, as the later token rows expect
    // 200.
    httpclient::Request probe;
    probe.url = base() + "/get_user_connections/" + c.path;
    if (!c.session.is_null()) probe.headers.add("Cookie", cookie(c.session));
    EXPECT_EQ(client_.send(probe).headers.get("Access-Control-Allow-Origin").has_value(),
              c.any_origin);
  }
}

TEST_P(UserConnectionsTest, WrongTokensLockTheNameAndNoCachedListIsServedToThem) {
  core::User dana = user("dana");
  const std::string token = users::generate_obfuscated_token(kSecret, "dana", dana.token_salt);
  console(7505, console_status({"dana"}));
  EXPECT_EQ(connections("dana").size(), 1u);  // cached now for 3 s
  // The list for dana is in the cache at this moment, so the refusal shows that the right to ask
  // is checked before a cached list is handed out.
  EXPECT_EQ(get("dana", nullptr),
            R"j({"message":"User not found or permission denied","success":false})j"
            "\n");
  // Uses up the allowed failures exactly. The correct token sent next is then refused with 404,
  // because the lock applies whatever token follows.
  for (int i = 0; i < users::TOKEN_MAX_FAILURES; ++i) get("dana", nullptr, "?token=ffffff");
  get("dana", nullptr, "?token=" + token);
  EXPECT_EQ(last_.status, 404);
  // The lock holds the name for that address only: a signed-in admin still gets the list.
  EXPECT_EQ(connections("dana").size(), 1u);
}

TEST_P(UserConnectionsTest, ListsAreReusedForThreeSeconds) {
  user("dana");
  console(7505, console_status({"dana"}));
  agent(2, R"j({"detailed": {"dana": {"L2TP/IPsec": {"active": 1}}}})j");
  node("Oslo", address(2));
  EXPECT_EQ(connections("dana").size(), 2u);
  // The console fails (a reset, not a refusal: a refusing console has no daemon, so no
  // sessions); its last text stands in for 60 s.
  for (auto& fake : consoles_) fake->set_script(FakeConsole::resetting());
  // Closes the agent's server, so a rebuilt list would lose Oslo's L2TP entry. That makes a cached
  // list of two easy to tell from a new one.
  agents_.clear();
  // An age of exactly 3 s is still served from the cache. The further 0.1 s below is what forces a
  // new build.
  timeutil::advance(3.0);
  EXPECT_EQ(connections("dana").size(), 2u);  // the cached list, no agent asked
  timeutil::advance(0.1);
  // The new build keeps the OpenVPN entry, because the console text is just 3.1 s old and may be
  // used for 60 s. The L2TP entry is gone with its agent.
  EXPECT_EQ(names(connections("dana")), (std::vector<std::string>{"OV main server (UDP:1194)"}));
}

TEST_P(UserConnectionsTest, NodeUsersStatus) {
  // The reply's `users_status` is the "aggregated" part of the agent's status. The "detailed" part
  // is not passed on.
  const std::string status = R"j({"aggregated": {"alice": {"active": 2}}, "detailed": {}})j";
  agent(2, status);
  core::Node allowed = node("Oslo", address(2));
  node("Rome", address(3));
  agent(3, status);
  // The seller's servers are stored as the text of a JSON array, such as ["node_config_7"] for a
  // node with id 7. Oslo must therefore be inserted first, so that its id is known.
  int64_t shop = sub_admin([&](core::SubAdmin& s) {
    s.allowed_servers = "[\"node_config_" + std::to_string(allowed.id) + "\"]";
  });
  node("Quiet", address(4));  // nothing listens there
  struct Case {
    const char* name;
    Json session;
    std::string address;
    int status;
    const char* body;
  };
  // A node outside the seller's servers gets the same 404 as an address that is no node at all. An
  // agent that cannot be reached is not an error: the reply is 200 with an empty object.
  const Case cases[] = {
      {"nobody", nullptr, address(2), 401, R"j({"success": false, "message": "Unauthorized"})j"},
      {"not a node", admin(), "127.0.187.250", 404,
       R"j({"success": false, "message": "Node not found"})j"},
      {"a node outside the sub-admin's servers", seller(shop), address(3), 404,
       R"j({"success": false, "message": "Node not found"})j"},
      {"admin", admin(), address(3), 200,
       R"j({"success": true, "users_status": {"alice": {"active": 2}}})j"},
      {"sub-admin", seller(shop), address(2), 200,
       R"j({"success": true, "users_status": {"alice": {"active": 2}}})j"},
      {"agent unreachable", admin(), address(4), 200, R"j({"success": true, "users_status": {}})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = send("GET", "/get_node_users_status/" + c.address, c.session);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json, nlohmann::json::parse(c.body));
  }
  // The indexes follow the order of the `agent` calls: 0 is address(2) and 1 is address(3). One
  // request each means the refused callers, nobody for the first and the seller for the second,
  // were turned away before the agent was asked.
  EXPECT_EQ(agents_[0]->request_count(), 1u);
  EXPECT_EQ(agents_[1]->request_count(), 1u);
}

TARVO_ON_BOTH_ENGINES(UserConnectionsTest);

}  // namespace
}  // namespace connections_pg
}  // namespace tarvo::app::testing
