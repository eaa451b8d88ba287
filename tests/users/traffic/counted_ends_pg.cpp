// Whole ticks on both engines over a session whose end record was counted while its reader still
// lists it: ocserv for a reading or two as it lets the session go, the held listing of a failed
// occtl (taken before the end), OpenVPN's console, and the same after a restart of the panel.
// The session is counted once, to its daemon's final figures. A WireGuard peer the panel takes
// off or makes anew is counted to its last counters once, and made anew it counts from zero.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/session_ends.hpp"
#include "core/traffic_state.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "protocols/l2tp_cisco/cisco_sessions.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "protocols/wireguard/instances/sessions.hpp"
#include "protocols/wireguard/temp_kick.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sessions.hpp"
#include "protocols/wireguard/wg1/sync_worker.hpp"
#include "support/standins.hpp"
#include "tick_fixture.hpp"
#include "users/traffic/counted_ends.hpp"
#include "users/traffic/last_reading.hpp"
#include "users/traffic/tick.hpp"

namespace tarvo::traffic {
namespace counted_ends_pg {
namespace {

using namespace testing;
using Counters = std::pair<int64_t, int64_t>;

constexpr const char* kCiscoAddress = "10.10.20.229";
constexpr const char* kOpenvpnAddress = "10.8.0.2";

class CountedEndsTick : public TickDatabaseTest {
 protected:
  void SetUp() override {
    TickDatabaseTest::SetUp();
    if (IsSkipped()) return;
    db::create_all(database(), core::server_tables());
    console_host_ = case_address(196, 197);
    openvpn::set_local_console_host(console_host_);
    console_ = std::make_unique<tarvo::testing::FakeConsole>(
        console_host_, 7505, tarvo::testing::FakeConsole::answering_with([this] {
          std::lock_guard lock(mutex_);
          return tarvo::testing::status_reply(clients_);
        }));
    wireguard::reset_wg_instance_sessions();
    wireguard::reset_wg1_sessions();
    l2tp_cisco::reset_cisco_sessions_cache();
    standins_.reply_to("wg", {"show", "wg1", "dump"}, {.out = "PRIV=\tPUB=\t51820\toff\n"});
    none();
  }
  void TearDown() override {
    console_.reset();
    openvpn::set_local_console_host("127.0.0.1");
    l2tp_cisco::reset_cisco_sessions_cache();
    TickDatabaseTest::TearDown();
  }

  void add_user(const std::string& name) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::User row;
      row.username = name;
      row.max_clients = 2;
      core::users().insert(uow, row);
    }));
  }
  // What the user downloaded and uploaded, as its row holds it.
  Counters counters(const std::string& name) {
    db::UnitOfWork uow(database());
    core::User row = *core::users().first(uow, "WHERE username = :u", {{"u", name}});
    return {row.download_bytes.value_or(0), row.upload_bytes.value_or(0)};
  }
  void tick() {
    update_traffic_and_status(database(), client_, {});
    timeutil::advance(12);
  }
  // No session listed anywhere.
  void none() {
    std::lock_guard lock(mutex_);
    clients_.clear();
    standins_.reply("occtl", {.out = "[]"});
  }
  // The user's session as its reader lists it: what the server received (the user's upload) and
  // sent, and its start.
  void cisco(const std::string& user, int64_t rx, int64_t tx, int64_t start) {
    standins_.reply("occtl", {.out = pyjson::dumps(Json::array({{{"ID", 41},
                                                                 {"Username", user},
                                                                 {"Remote IP", "198.51.100.7"},
                                                                 {"VPN IP", kCiscoAddress},
                                                                 {"RX", rx},
                                                                 {"TX", tx},
                                                                 {"raw_connected_at", start}}}))});
  }
  void openvpn(const std::string& user, int64_t rx, int64_t tx, int64_t start) {
    std::lock_guard lock(mutex_);
    clients_ = {tarvo::testing::client_line(user, "203.0.113.1:40001", kOpenvpnAddress,
                                            std::to_string(rx), std::to_string(tx),
                                            std::to_string(start), 1)};
  }
  // The record the daemon's disconnect hook leaves, written as the hook writes it, on the
  // panel's clock.
  void ended(const std::string& proto, const std::string& user, int64_t rx, int64_t tx,
             int64_t start) {
    core::SessionEnd end;
    end.proto = proto;
    end.user = user;
    end.v_ip = proto == "cisco" ? kCiscoAddress : kOpenvpnAddress;
    end.real_ip = proto == "cisco" ? "198.51.100.7" : "203.0.113.1";
    end.sid = proto == "cisco" ? "41" : "";
    end.iface = proto == "cisco" ? "vpns0" : "tun0";
    end.rx = rx;
    end.tx = tx;
    end.start = static_cast<double>(start);
    core::write_session_end(end);
  }
  // The panel stopped and started again: every memory of the tick read back from its file, the
  // readers' held listings gone.
  void restart() {
    set_traffic_state(Json::object());
    reread_last_reading();
    reread_counted_ends();
    l2tp_cisco::reset_cisco_sessions_cache();
  }

  std::string console_host_;
  tarvo::testing::Standins standins_{{"wg", "wg-quick", "occtl", "ip", "systemctl", "iptables"}};
  std::unique_ptr<tarvo::testing::FakeConsole> console_;
  std::mutex mutex_;
  std::vector<std::string> clients_;
  httpclient::Client client_;
};

TEST_P(CountedEndsTick, ASessionListedAfterItsEndWasCountedIsCountedOnceToItsFinalFigures) {
  struct Case {
    const char* user;
    const char* proto;
    int readings_after;  // the readings that still list the session after its record's
    bool occtl_fails;    // from the end on: the held listing stands in
    bool restart;        // the panel starts again after the record was counted
  } cases[] = {
      {"cisco1", "cisco", 1, false, false}, {"cisco2", "cisco", 2, false, false},
      {"held", "cisco", 2, true, false},    {"ovpn1", "openvpn", 1, false, false},
      {"again", "cisco", 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    add_user(c.user);
    none();
    tick();
    // Begun since the last reading: counted whole from its first sighting.
    const int64_t start = static_cast<int64_t>(timeutil::now()) - 1;
    auto live = [&](int64_t rx, int64_t tx) {
      if (std::string(c.proto) == "cisco")
        cisco(c.user, rx, tx, start);
      else
        openvpn(c.user, rx, tx, start);
    };
    live(10000, 150000);
    tick();
    live(20000, 300000);
    tick();
    ASSERT_EQ(counters(c.user), Counters(300000, 20000));
    // It ends with 150 000 B more sent; its reader lists it on with its final figures, or fails
    // and hands its listing held from the reading before.
    ended(c.proto, c.user, 30000, 450000, start);
    if (c.occtl_fails)
      standins_.reply("occtl", {.status = 1, .err = "occtl: cannot connect"});
    else
      live(30000, 450000);
    tick();
    EXPECT_EQ(counters(c.user), Counters(450000, 30000));
    if (c.restart) restart();
    for (int i = 0; i < c.readings_after; ++i) tick();
    none();
    tick();
    EXPECT_EQ(counters(c.user), Counters(450000, 30000));
    EXPECT_TRUE(std::filesystem::is_empty(root().path(core::SESSION_ENDS_DIR)));
  }
}

// `wg show wg1 dump` with one peer: what wg1 received from it and sent it.
std::string wg1_dump(const std::string& key, int64_t rx, int64_t tx) {
  return "PRIV=\tPUB=\t51820\toff\n" + key + "\t(none)\t198.51.100.8:5\t10.201.0.7/32\t1\t" +
         std::to_string(rx) + "\t" + std::to_string(tx) + "\toff\n";
}

TEST_P(CountedEndsTick, APeerTakenOffOrMadeAnewIsCountedToItsLastCountersOnce) {
  const std::string key = std::string(43, 'W') + "=";
  const std::string none = "PRIV=\tPUB=\t51820\toff\n";
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::User row;
    row.username = "walt";
    row.max_clients = 2;
    row.wg1_public_key = key;
    row.wg1_ip = "10.201.0.7";
    core::users().insert(uow, row);
  }));
  root().write(wireguard::WG1_BASE, "[Interface]\nPrivateKey = X\nListenPort = 51820\n");
  root().write(
      wireguard::WG1_PEERS_DB,
      pyjson::dumps(Json{{"walt", {{"public_key", key}, {"allowed_ip", "10.201.0.7/32"}}}}));
  auto listed = [&](int64_t rx, int64_t tx) {
    standins_.reply_to("wg", {"show", "wg1", "dump"}, {.out = wg1_dump(key, rx, tx)});
  };
  // The panel's road off wg1: the peer read, its traffic stopped, read again, removed.
  auto taken_off = [&](int64_t rx, int64_t tx, int64_t last_rx, int64_t last_tx) {
    for (const std::string& out :
         {wg1_dump(key, rx, tx), std::string(), wg1_dump(key, last_rx, last_tx), std::string()})
      standins_.queue("wg", {.out = out});
  };
  listed(100, 1000);
  tick();  // the baseline
  listed(200, 5000);
  tick();
  ASSERT_EQ(counters("walt"), Counters(4000, 100));

  // An edit switches WireGuard off while the client downloads; the tick that follows finds wg
  // failing and is handed its dump held from before the removal, twice.
  taken_off(300, 9000, 310, 9500);
  ASSERT_TRUE(wireguard::manage_wg1_user_local_single(database(), "walt", key, "", "delete"));
  standins_.reply_to("wg", {"show", "wg1", "dump"}, {.status = 1});
  tick();
  EXPECT_EQ(counters("walt"), Counters(8500, 210));
  tick();
  EXPECT_EQ(counters("walt"), Counters(8500, 210));

  // Switched on again: the peer is made anew, and its counters count from zero.
  ASSERT_TRUE(wireguard::manage_wg1_user_local_single(database(), "walt", key, "10.201.0.7", "add"))
      << root().read("/panel.log");
  listed(50, 700);
  tick();
  EXPECT_EQ(counters("walt"), Counters(9200, 260));
  listed(60, 900);
  tick();
  EXPECT_EQ(counters("walt"), Counters(9400, 270));

  // A kick removes the peer and puts it back; the tick lists it made anew beside its record.
  wireguard::set_wg_restore_scheduler([](double, std::function<void()> restore) { restore(); });
  taken_off(70, 1500, 75, 1600);
  wireguard::wg_temp_kick_peer("wg1", key, "10.201.0.7", 1);
  wireguard::set_wg_restore_scheduler({});
  listed(5, 40);
  tick();
  EXPECT_EQ(counters("walt"), Counters(9400 + 700 + 40, 270 + 15 + 5));
  listed(6, 90);
  tick();
  EXPECT_EQ(counters("walt"), Counters(9400 + 700 + 90, 270 + 15 + 6));
  EXPECT_TRUE(std::filesystem::is_empty(root().path(core::SESSION_ENDS_DIR)));
  wireguard::reset_wg1_sync_flags();
}

TARVO_ON_BOTH_ENGINES(CountedEndsTick);

}  // namespace
}  // namespace counted_ends_pg
}  // namespace tarvo::traffic
