// Ending one chosen session, and every session of a user on the main server: the OpenVPN
// consoles are loopback fakes, occtl, kill, wg and nft are recording stand-ins, the sing-box API
// and the node agents are fake HTTP peers, on both database engines.
#include "users/session_kill.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/singbox_sessions_fixture.hpp"
#include "protocols/wireguard/temp_blocks.hpp"
#include "protocols/wireguard/temp_kick.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/db_engines.hpp"
#include "support/http_server.hpp"
#include "support/standins.hpp"
#include "users/main_disconnect.hpp"

namespace tarvo::users {
namespace session_kill_pg {
namespace {

using pyjson::Json;
using tarvo::testing::FakeConsole;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;
using Lines = std::vector<std::string>;

constexpr const char* kKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
constexpr const char* kOtherKey = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";

class SessionKillTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    db::create_all(database(), core::server_tables());
    db::create_all(database(), core::user_tables());
    log::setup_panel_log(root().path("/panel.log"));
    // Every record, with its level, in a file of its own.
    log::set_level(log::Level::debug);
    log::attach_handler({"levels", log::rotating_file(root().path("/levels.log"), {}),
                         [](log::Level level, std::string_view text) {
                           return std::string(log::level_name(level)) + ": " + std::string(text);
                         }});
    standins_ = std::make_unique<tarvo::testing::Standins>(
        std::vector<std::string>{"occtl", "kill", "wg", "nft", "systemctl"});
    openvpn::set_local_console_host(address(0));
    openvpn::reset_mgmt_console_state();
    set_session_kill_pause([](std::chrono::milliseconds) {});
    wireguard::set_wg_restore_scheduler([this](double delay, std::function<void()> restore) {
      restores_.push_back({delay, std::move(restore)});
    });
    wireguard::reset_wg_kick_state();
    wireguard::reset_wg_peer_blocks();
    singbox::testing::reset_live_state();
  }
  void TearDown() override {
    consoles_.clear();
    agents_.clear();
    clash_.reset();
    wireguard::set_wg_restore_scheduler({});
    set_session_kill_pause({});
    singbox::set_singbox_clash_api_base(singbox::SINGBOX_CLASH_API);
    standins_.reset();
    log::reset_for_tests();
    EngineTest::TearDown();
  }

  std::string address(int k) const { return case_address(91, 92, k); }
  FakeConsole& console(int port, std::string reply) {
    consoles_.push_back(
        std::make_unique<FakeConsole>(address(0), port, FakeConsole::replying(std::move(reply))));
    return *consoles_.back();
  }
  void user(const std::string& name, std::optional<std::string> key,
            std::optional<std::string> ip) {
    core::User row;
    row.username = name;
    row.wg1_public_key = std::move(key);
    row.wg1_ip = std::move(ip);
    db::UnitOfWork uow(database());
    core::users().insert(uow, row);
    uow.commit();
  }
  int64_t node(int k, HttpReply reply, bool listening = true) {
    core::Node row;
    row.name = "n" + std::to_string(k);
    row.ip_address = address(k);
    row.status = "online";
    db::UnitOfWork uow(database());
    core::nodes().insert(uow, row);
    uow.commit();
    if (listening) {
      agents_.push_back(std::make_unique<HttpServer>([reply](const HttpRequest&) { return reply; },
                                                     address(k), nodes::AGENT_PORT));
    }
    return row.id;
  }
  void extra_instance_on_main(int management_port) {
    core::PortProtocol port;
    port.public_port = 1194 + management_port % 100;
    port.protocol = "udp";
    port.management_port = management_port;
    db::UnitOfWork uow(database());
    core::port_protocols().insert(uow, port);
    core::port_servers().add(uow, port.id, "main");
    uow.commit();
  }
  void kill(Json record) { kill_specific_session(database(), record); }
  Lines calls() { return standins_->lines(); }
  std::string panel_log() { return root().read("/panel.log"); }
  bool logged(const std::string& text) { return panel_log().find(text) != std::string::npos; }
  // A record that begins with `text`, at `level` ("DEBUG", "WARNING").
  bool logged_at(const std::string& level, const std::string& text) {
    return root().read("/levels.log").find(level + ": " + text) != std::string::npos;
  }

  std::unique_ptr<tarvo::testing::Standins> standins_;
  std::vector<std::unique_ptr<FakeConsole>> consoles_;
  std::vector<std::unique_ptr<HttpServer>> agents_;
  std::unique_ptr<singbox::testing::FakeClash> clash_;
  std::vector<std::pair<double, std::function<void()>>> restores_;
};

Json main_record(const std::string& protocol, Json sid, Json extra = Json::object()) {
  Json r{{"username", "alice"}, {"server_id", "main"}, {"protocol", protocol}};
  if (!sid.is_null()) r["session_id"] = sid;
  r.update(extra);
  return r;
}

TEST_P(SessionKillTest, OpenVpnKillOnTheSessionsOwnConsole) {
  FakeConsole& main = console(7505, "SUCCESS: client-kill command succeeded\r\n");
  kill(main_record("openvpn", "3", {{"mgmt_port", 7505}}));
  EXPECT_EQ(main.commands(), Lines{"client-kill 3 HALT\n"});
  EXPECT_EQ(calls(), Lines{});  // no fallback

  // A console that knows no such client: that session has ended already (a session in its
  // delayed exit once the delay is over), and the user's other sessions are kept.
  main.set_script(FakeConsole::replying("ERROR: client-kill command failed\r\n"));
  kill(main_record("OVPN_Local_7505", 3, {{"mgmt_port", 7505}}));
  EXPECT_EQ(main.commands(), (Lines{"client-kill 3 HALT\n", "client-kill 3 HALT\n"}));
  EXPECT_EQ(calls(), Lines{});
  EXPECT_TRUE(logged_at("DEBUG",
                        "[CONN_LIMIT_DEBUG] openvpn session 3 of alice on port 7505 has ended "
                        "already"));

  // A console that does not confirm the kill otherwise sends the user's sessions through the
  // fallback.
  main.set_script(
      FakeConsole::replying("ERROR: unknown command, enter 'help' for more options\r\n"));
  kill(main_record("OVPN_Local_7505", 3, {{"mgmt_port", 7505}}));
  EXPECT_EQ(main.commands(), (Lines{"client-kill 3 HALT\n", "client-kill 3 HALT\n",
                                    "client-kill 3 HALT\n", "kill alice\n"}));
  EXPECT_EQ(calls(), Lines{"occtl disconnect user alice"});

  // Without a console port, or with a client id that is not a number: straight to the fallback.
  standins_->clear_calls();
  kill(main_record("openvpn", "3"));
  kill(main_record("openvpn", "3\nkill bob", {{"mgmt_port", 7505}}));
  EXPECT_EQ(main.commands().size(), 6u);
  EXPECT_EQ(main.commands().back(), "kill alice\n");
  EXPECT_EQ(calls(), (Lines{"occtl disconnect user alice", "occtl disconnect user alice"}));
}

TEST_P(SessionKillTest, L2tpCiscoAndUnmatchedLabels) {
  standins_->reply("occtl", {.status = 1});
  struct Case {
    Json record;
    Lines calls;
    bool aggressive_disconnect;
  };
  const Case cases[] = {
      {main_record("l2tp", 4321), {"kill -9 4321"}, false},
      {main_record("L2TP_Local", "77"), {"kill -9 77"}, false},
      {main_record("l2tp", nullptr), {}, true},
      {main_record("l2tp", 0), {}, true},
      {main_record("l2tp", "0"), {}, true},
      {main_record("l2tp", 1), {}, true},                             // init is never signalled
      {main_record("cisco", 17), {"occtl disconnect id 17"}, false},  // non-zero exit: done
      {main_record("Cisco_Local", nullptr), {"occtl disconnect user alice"}, false},
      {main_record("WG1_Local", kKey), {}, false},  // raw wg1 label: no branch, no fallback
      {main_record("unknown", "x"), {}, false},
  };
  for (const Case& c : cases) {
    standins_->clear_calls();
    std::string before = panel_log();
    kill(c.record);
    EXPECT_EQ(calls(), c.calls) << c.record.dump();
    bool aggressive =
        panel_log().substr(before.size()).find("Disconnecting L2TP user (Aggressive): alice") !=
        std::string::npos;
    EXPECT_EQ(aggressive, c.aggressive_disconnect) << c.record.dump();
  }
}

TEST_P(SessionKillTest, WireGuardFirstStrikeResetsThenTheSecondBlocks) {
  user("alice", kKey, "10.8.0.5");
  kill(main_record("wg", nullptr));
  // The peer's counters are read before it is made anew.
  EXPECT_EQ(calls(), (Lines{"wg show wg1 dump", std::string("wg set wg1 peer ") + kKey + " remove",
                            std::string("wg set wg1 peer ") + kKey + " allowed-ips 10.8.0.5/32"}));
  EXPECT_TRUE(
      logged_at("DEBUG", std::string("[CONN_LIMIT_DEBUG] wg kick (1st strike, no block) user=alice "
                                     "instance=wg1 pubkey=") +
                             kKey));
  EXPECT_TRUE(restores_.empty());

  // The strike counts per user: another key of the same user 30 s later is kicked and blocked.
  standins_->clear_calls();
  timeutil::advance(30);
  kill(main_record("wg", kOtherKey, {{"instance", " wg1 "}}));
  EXPECT_EQ(calls(), Lines{std::string("wg set wg1 peer ") + kOtherKey + " remove"});
  EXPECT_TRUE(
      logged_at("DEBUG", std::string("[CONN_LIMIT_DEBUG] wg kick+block user=alice instance=wg1 "
                                     "pubkey=") +
                             kOtherKey));
  EXPECT_TRUE(wireguard::wg_peer_blocked("wg1", kOtherKey, timeutil::now() + 199));
  ASSERT_EQ(restores_.size(), 1u);
  EXPECT_EQ(restores_[0].first, 200);
  standins_->clear_calls();
  restores_[0].second();  // the restore brings the peer back with the user's wg1 address
  EXPECT_EQ(calls(),
            Lines{std::string("wg set wg1 peer ") + kOtherKey + " allowed-ips 10.8.0.5/32"});
}

TEST_P(SessionKillTest, WireGuardWithoutAKeyOrOnAnotherInstance) {
  kill(main_record("wg", nullptr, {{"username", "bob"}}));
  EXPECT_TRUE(logged_at(
      "WARNING",
      "[CONN_LIMIT_DEBUG] wg kill: no pubkey resolved for user=bob sid=None instance=wg1"));
  EXPECT_EQ(calls(), Lines{});

  // An extra instance: the session id stays the key; with no stored entry there is no address
  // to put back.
  kill(main_record("wg", kKey, {{"username", "carol"}, {"instance", " wg2 "}}));
  EXPECT_EQ(calls(),
            (Lines{"wg show wg2 dump", std::string("wg set wg2 peer ") + kKey + " remove"}));
  EXPECT_TRUE(logged("wg kick (1st strike, no block) user=carol instance=wg2"));

  // A command that cannot run is logged as the branch's exception.
  standins_->clear_calls();
  kill(main_record("wg", "not a key", {{"username", "dave"}}));
  EXPECT_TRUE(
      logged_at("WARNING", "[CONN_LIMIT_DEBUG] wg kill EXCEPTION user=dave sid=not a key: "));
  EXPECT_EQ(calls(), Lines{});
}

TEST_P(SessionKillTest, SingboxClosesTheAddressAndBlocksOnTheSecondKill) {
  using singbox::testing::conn;
  root().write(singbox::SINGBOX_CONFIG_PATH,
               pyjson::dumps(singbox::testing::config_with(
                   {singbox::testing::inbound("vless", "solo", {"alice"}, 443)})));
  clash_ = std::make_unique<singbox::testing::FakeClash>(address(1));
  singbox::set_singbox_clash_api_base(clash_->base());
  auto snapshot = singbox::testing::snapshot_of(
      {conn("c1", "vless/solo", "203.0.113.7"), conn("c2", "vless/solo", "198.51.100.9")});
  clash_->set_snapshot(snapshot);

  kill(main_record("singbox", "203.0.113.7"));
  EXPECT_EQ(clash_->deleted_paths(), Lines{"/connections/c1"});
  EXPECT_TRUE(logged_at(
      "DEBUG",
      "[CONN_LIMIT_DEBUG] singbox kill user=alice ip=203.0.113.7 n_killed=1 blocked=False"));

  timeutil::advance(10);
  kill(main_record("SINGBOX", "203.0.113.7"));
  EXPECT_TRUE(logged_at(
      "DEBUG",
      "[CONN_LIMIT_DEBUG] singbox kill user=alice ip=203.0.113.7 n_killed=1 blocked=True"));
  bool blocked = false;
  for (const std::string& line : calls())
    if (line.find("blocked_ips") != std::string::npos &&
        line.find("203.0.113.7 timeout 200s") != std::string::npos)
      blocked = true;
  EXPECT_TRUE(blocked);

  // No connection from the address: every connection of the user is closed by name instead.
  timeutil::advance(10);
  kill(main_record("singbox", "192.0.2.1"));
  EXPECT_EQ(clash_->deleted_paths(),
            (Lines{"/connections/c1", "/connections/c1", "/connections/c1", "/connections/c2"}));
}

TEST_P(SessionKillTest, NodeSessionsGoToTheNodesAgent) {
  int64_t id = node(1, HttpReply::json(std::string(400, 'x'), 500));
  Json record{{"username", "alice"},
              {"server_id", "node_" + std::to_string(id)},
              {"protocol", "wg"},
              {"session_id", kKey}};
  kill(record);
  ASSERT_EQ(agents_[0]->request_count(), 1u);
  HttpRequest sent = agents_[0]->requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/api/execute_commands");
  EXPECT_EQ(pyjson::loads(sent.body),
            pyjson::loads(std::string(R"({"commands": [{"command": "kill", "username": "alice", )"
                                      R"("protocol": "wg", "instance": "wg1", "session_id": ")") +
                          kKey + R"(", "mgmt_port": null}]})"));
  // The agent refused: the kill did not happen.
  EXPECT_TRUE(logged_at("WARNING", "[CONN_LIMIT_DEBUG] kill on node_" + std::to_string(id) +
                                       " user=alice proto=wg sid=" + kKey +
                                       " http=500 body=" + std::string(300, 'x') + "\n"));

  int64_t down = node(2, {}, false);
  kill({{"username", "bob"}, {"server_id", "node_" + std::to_string(down)}, {"protocol", "l2tp"}});
  EXPECT_TRUE(logged_at("WARNING", "[CONN_LIMIT_DEBUG] kill on node_" + std::to_string(down) +
                                       " user=bob proto=l2tp sid=None REQUEST FAILED: "));
  // A kill the agent took is a debug record.
  int64_t taking = node(3, HttpReply::json(R"({"results": []})"));
  kill(
      {{"username", "carol"}, {"server_id", "node_" + std::to_string(taking)}, {"protocol", "wg"}});
  EXPECT_TRUE(logged_at("DEBUG", "[CONN_LIMIT_DEBUG] kill on node_" + std::to_string(taking) +
                                     " user=carol proto=wg sid=None http=200 body="));

  std::string before = panel_log();
  kill({{"username", "alice"}, {"server_id", "node_9999"}, {"protocol", "wg"}});  // no such node
  EXPECT_EQ(panel_log(), before);
  EXPECT_THROW(kill({{"username", "alice"}, {"server_id", "node_x"}}), std::invalid_argument);
  EXPECT_THROW(kill({{"username", "alice"}}), std::invalid_argument);
  EXPECT_THROW(kill(Json::array()), std::invalid_argument);
  EXPECT_EQ(agents_[0]->request_count(), 1u);
}

TEST_P(SessionKillTest, DisconnectUserOnTheMainServer) {
  FakeConsole& main = console(7505, "SUCCESS: common name 'alice' found, 1 client(s) killed\r\n");
  FakeConsole& extra = console(7601, "SUCCESS: common name 'alice' found, 1 client(s) killed\r\n");
  extra_instance_on_main(7601);
  extra_instance_on_main(7505);  // a port listed twice is tried once
  root().write(wireguard::WG1_PEERS_DB,
               std::string(R"({"alice": {"public_key": ")") + kKey +
                   R"(", "allowed_ip": "10.8.0.5/32"}, "bob": {"public_key": ""}})");
  EXPECT_TRUE(disconnect_user(database(), "alice"));
  EXPECT_EQ(main.commands(), Lines{"kill alice\n"});
  EXPECT_EQ(extra.commands(), Lines{"kill alice\n"});
  EXPECT_EQ(calls(), (Lines{"occtl disconnect user alice", "wg show wg1 dump",
                            std::string("wg set wg1 peer ") + kKey + " remove"}));

  // Nothing confirms: consoles answer errors, occtl and wg fail, bob has no key.
  standins_->clear_calls();
  main.set_script(FakeConsole::replying("ERROR: common name 'bob' not found\r\n"));
  extra.set_script(FakeConsole::replying("ERROR: common name 'bob' not found\r\n"));
  standins_->reply("occtl", {.status = 1});
  EXPECT_FALSE(disconnect_user(database(), "bob"));
  EXPECT_EQ(calls(), Lines{"occtl disconnect user bob"});
}

TARVO_ON_BOTH_ENGINES(SessionKillTest);

}  // namespace
}  // namespace session_kill_pg
}  // namespace tarvo::users
