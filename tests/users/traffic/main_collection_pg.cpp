// The main server's collection over its real readers, each fed as in its own tests: a console
// fake on loopback, planted L2TP files, scripted occtl and wg, a fake Clash API, and the
// instance rows of both engines.
#include "users/traffic/main_collection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "protocols/l2tp_cisco/active_l2tp_users.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "protocols/singbox/singbox_sessions_fixture.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/instances/sessions.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/db_engines.hpp"
#include "support/standins.hpp"

namespace tarvo::traffic {
namespace main_collection_pg {
namespace {

// A wg dump with one peer line.
std::string wg_dump(const std::string& key, const std::string& allowed, int64_t rx) {
  // The first line describes the interface, the second the peer. The peer's handshake time is 0,
  // its received count is `rx` and its sent count is always 7, which is where the "/7" in the
  // expected sessions comes from.
  return "PRIV=\tPUB=\t51821\toff\n" + key + "\t(none)\t1.2.3.4:5\t" + allowed + "\t0\t" +
         std::to_string(rx) + "\t7\toff\n";
}

class MainCollectionTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip raised in the base set-up only leaves the base function, so the flag has to be tested
    // here before the database is used.
    if (IsSkipped()) return;
    use_test_clock();
    log::setup_panel_log(root().path("/panel.log"));
    // The live sing-box state is kept outside the fixture, so it is cleared on both ends of a
    // case. Otherwise sessions of one case could show up in the next.
    singbox::testing::reset_live_state();
    // Each engine on a loopback address of its own (cases run in parallel).
    host_ = engine() == db::Engine::sqlite ? "127.0.172.1" : "127.0.172.101";
    openvpn::set_local_console_host(host_);
    // add_instance() and the instance query need the wireguard_instance table, so the tables are
    // made before any case body runs.
    db::create_all(database(), core::server_tables());
  }
  void TearDown() override {
    // The fakes go first, then each address they were reached by returns to its default, so that a
    // later case does not read from a fake that is gone.
    console_.reset();
    clash_.reset();
    openvpn::set_local_console_host("127.0.0.1");
    singbox::set_singbox_clash_api_base(singbox::SINGBOX_CLASH_API);
    singbox::testing::reset_live_state();
    wireguard::reset_wg_instance_sessions();
    log::reset_for_tests();
    EngineTest::TearDown();
  }
  void add_instance(const std::string& name, bool active) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::WireGuardInstance instance{.name = name, .port = 51900 + next_port_++};
      instance.subnet = "10.77." + std::to_string(next_port_) + ".0/24";
      instance.is_active = active;
      core::wireguard_instances().insert(uow, instance);
    }));
  }
  // One live session on every reader of the main server: alice on OpenVPN, bob on L2TP, carol
  // on Cisco (beside a reading with a negative counter), dave on wg1, erin on sing-box and
  // frank on the instance wg2.
  void plant_every_source() {
    console_ = std::make_unique<tarvo::testing::FakeConsole>(
        host_, 7505,
        tarvo::testing::FakeConsole::replying(
            tarvo::testing::status_reply({tarvo::testing::client_line(
                "alice", "203.0.113.9:40000", "10.8.0.9", "11", "12", "1710920000", 3)})));
    // The interface name in bob's line of the active users file leads to this statistics folder,
    // so the name ppp0 must be the same in all three files.
    root().write("/sys/class/net/ppp0/statistics/rx_bytes", "21\n");
    root().write("/sys/class/net/ppp0/statistics/tx_bytes", "22\n");
    root().write(l2tp_cisco::ACTIVE_L2TP_USERS_PATH, "bob:ppp0\n");
    // Both readings carry the same name, but the one with RX -5 is dropped, so carol is expected
    // once, with 31/32.
    standins_.reply("occtl", {.out = R"([{"ID": 4, "Username": "carol", "RX": 31, "TX": 32},
                                         {"ID": 5, "Username": "carol", "RX": -5, "TX": 1}])"});
    // The dump knows peers by key only. The store ties "D=" to dave, so the key here and the one
    // in the dump must match for the counters to get a user name.
    root().write(wireguard::WG1_PEERS_DB, R"({"dave": {"public_key": "D="}})");
    standins_.reply_to("wg", {"show", "wg1", "dump"}, {.out = wg_dump("D=", "10.201.0.4/32", 41)});
    clash_ = std::make_unique<singbox::testing::FakeClash>(host_);
    singbox::set_singbox_clash_api_base(clash_->base());
    // The config names erin as a user of the inbound that the planted connection came in by,
    // "vless/solo".
    root().write(singbox::SINGBOX_CONFIG_PATH,
                 pyjson::dumps(singbox::testing::config_with(
                     {singbox::testing::inbound("vless", "solo", {"erin"})})));
    clash_->set_snapshot(singbox::testing::snapshot_of(
        {singbox::testing::conn("1", "vless/solo", "10.0.0.5", "erin", 52, 51)}));
    add_instance("wg2", true);
    ASSERT_TRUE(wireguard::wg_instance_save_peers("wg2", {{"frank", {{"public_key", "F="}}}}));
    // An instance peer counts once its counter has moved since the reading before.
    standins_.reply_to("wg", {"show", "wg2", "dump"}, {.out = wg_dump("F=", "10.66.0.2/32", 60)});
    // The result is dropped on purpose: the call only makes 60 the earlier reading. Three seconds
    // later the dump says 61, and the session then reports the total of 61, not the difference of
    // 1. Without this call frank would be missing from the collection.
    wireguard::get_local_wg_instance_sessions("wg2");
    timeutil::advance(3);
    standins_.reply_to("wg", {"show", "wg2", "dump"}, {.out = wg_dump("F=", "10.66.0.2/32", 61)});
  }

  std::string host_;
  int next_port_ = 0;
  tarvo::testing::Standins standins_{{"occtl", "wg", "ip"}};
  std::unique_ptr<tarvo::testing::FakeConsole> console_;
  std::unique_ptr<singbox::testing::FakeClash> clash_;
};

TEST_P(MainCollectionTest, EveryReaderInItsOrderWithLocalRecords) {
  plant_every_source();
  standins_.reply("ip", {.out = "2: eth0: <BROADCAST,UP> mtu 1500\n"
                                "    inet 192.0.2.10/24 brd 192.0.2.255 scope global eth0\n"});
  MainCollection collected = collect_main_server(database());
  std::vector<std::string> seen;
  for (const SessionPtr& s : collected.all_active_sessions) {
    seen.push_back(s->username + " " + s->protocol + " " + std::to_string(s->bytes_received) + "/" +
                   std::to_string(s->bytes_sent) + " " + s->source);
  }
  // The whole vector is compared, so the order counts too: the five fixed readers first, then the
  // instances, whichever reader finishes first.
  EXPECT_EQ(seen, (std::vector<std::string>{"alice openvpn 11/12 local", "bob l2tp 21/22 local",
                                            "carol cisco 31/32 local", "dave wg 41/7 local",
                                            "erin singbox 52/51 local", "frank wg 61/7 local"}));
  // Peers of wg1 and of other instances both have the protocol "wg", so the raw object is what
  // tells frank's instance apart.
  EXPECT_EQ(collected.all_active_sessions[5]->raw["instance"], "wg2");
  EXPECT_EQ(collected.local_ips,
            (std::set<std::string>{"0.0.0.0", "127.0.0.1", "192.0.2.10", "localhost"}));
  EXPECT_EQ(standins_.calls("ip").at(0).line(), "ip -4 addr show");
}

TEST_P(MainCollectionTest, ActiveInstancesOtherThanWg1GetAReaderEach) {
  // The name is compared with its case: "wg1" is left out because it has a reader of its own,
  // while "WG1" counts as another instance. The inactive wg3 is left out as well.
  add_instance("wg1", true);
  add_instance("WG1", true);
  add_instance("wg3", false);
  add_instance("wg4", true);
  EXPECT_EQ(extra_wg_instance_names(database()), (std::vector<std::string>{"WG1", "wg4"}));
  // Five fixed readers plus one each for WG1 and wg4.
  EXPECT_EQ(main_session_readers(database()).size(), 7u);
}

TEST_P(MainCollectionTest, FailingInstanceQueryLeavesTheFiveReaders) {
  std::string drop = "DROP TABLE wireguard_instance";
  // PostgreSQL refuses to drop a table that others refer to unless told to cascade, and SQLite has
  // no such clause.
  if (engine() == db::Engine::postgres) drop += " CASCADE";
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { db::execute(uow, drop); }));
  // The failed query comes back as an empty list and not as an exception, so a database fault
  // costs the instance readers only.
  EXPECT_TRUE(extra_wg_instance_names(database()).empty());
  EXPECT_EQ(main_session_readers(database()).size(), 5u);
}

TARVO_ON_BOTH_ENGINES(MainCollectionTest);

}  // namespace
}  // namespace main_collection_pg
}  // namespace tarvo::traffic
