// Whole traffic ticks on both engines under a temporary root: the main server's OpenVPN console
// and wg1 fed by their loopback fake and a scripted dump, a fake node agent and the real
// tarvo-agent program on loopback, the lock file, the restore marker and a tick that fails
// after its deltas.
#include "users/traffic/tick.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_program.hpp"
#include "app/job_queue.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "core/model/audit.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/session_end_hook.hpp"
#include "core/session_ends.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/session_end.hpp"
#include "protocols/l2tp_cisco/cisco_sessions.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "protocols/openvpn/main_service.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "protocols/wireguard/instances/sessions.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sessions.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/standins.hpp"
#include "tick_fixture.hpp"
#include "users/status_cache.hpp"
#include "users/traffic/connection_limit.hpp"
#include "users/traffic/session_activity_cache.hpp"
#include "users/traffic/stop_reading.hpp"

namespace tarvo::traffic {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Counters = std::pair<int64_t, int64_t>;

int count_lines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class TrafficTickTest : public TickDatabaseTest {
 protected:
  void SetUp() override {
    TickDatabaseTest::SetUp();
    if (IsSkipped()) return;
    db::create_all(database(), core::server_tables());
    console_host_ = case_address(174, 175, 0, 4);
    agent_host_ = case_address(174, 175, 1, 4);
    real_agent_host_ = case_address(174, 175, 2, 4);
    openvpn::set_local_console_host(console_host_);
    console_ = std::make_unique<tarvo::testing::FakeConsole>(
        console_host_, 7505, [this](tarvo::testing::FakeConsole::Peer& peer) {
          peer.send(tarvo::testing::kConsoleGreeting);
          std::string command = peer.read_line();
          if (command.rfind("status", 0) != 0) return peer.send("SUCCESS: done\r\n");
          std::this_thread::sleep_for(console_delay_);
          std::lock_guard lock(mutex_);
          peer.send(tarvo::testing::status_reply(clients_));
        });
    agent_ = std::make_unique<tarvo::testing::HttpServer>(
        [this](const tarvo::testing::HttpRequest&) {
          std::lock_guard lock(mutex_);
          if (agent_away_) return tarvo::testing::HttpReply::json("{}", 503);
          return tarvo::testing::HttpReply::json(
              pyjson::dumps(Json{{"sessions", agent_sessions_}}));
        },
        agent_host_, 7506);
  }
  void TearDown() override {
    agent_.reset();
    console_.reset();
    openvpn::set_local_console_host("127.0.0.1");
    TickDatabaseTest::TearDown();
  }

  void add_user(const std::string& name, const std::function<void(core::User&)>& edit = {}) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::User row;
      row.username = name;
      row.max_clients = 2;
      if (edit) edit(row);
      core::users().insert(uow, row);
    }));
  }
  void add_node(const std::string& ip) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::Node node;
      node.name = "node-" + ip;
      node.ip_address = ip;
      node.status = "online";
      core::nodes().insert(uow, node);
    }));
  }
  Counters counters(const std::string& name) {
    db::UnitOfWork uow(database());
    core::User row = *core::users().first(uow, "WHERE username = :u", {{"u", name}});
    return {row.download_bytes.value_or(0), row.upload_bytes.value_or(0)};
  }
  // The OpenVPN clients of the main console.
  void ovpn_clients(const std::vector<std::tuple<std::string, int64_t, int64_t>>& clients) {
    std::lock_guard lock(mutex_);
    clients_.clear();
    int id = 1;
    for (const auto& [name, rx, tx] : clients) {
      clients_.push_back(tarvo::testing::client_line(
          name, "203.0.113." + std::to_string(id) + ":4000" + std::to_string(id),
          "10.8.0." + std::to_string(id + 1), std::to_string(rx), std::to_string(tx),
          since_.contains(name) ? since_.at(name) : "1710920000", id));
      ++id;
    }
  }
  void agent_reports(Json sessions) {
    std::lock_guard lock(mutex_);
    agent_sessions_ = std::move(sessions);
  }
  void tick() {
    update_traffic_and_status(database(), client_, options_);
    timeutil::advance(12);
  }
  int status_reads() {
    int n = 0;
    for (const std::string& c : console_->commands()) n += c.rfind("status", 0) == 0;
    return n;
  }

  std::string console_host_, agent_host_, real_agent_host_;
  tarvo::testing::Standins standins_{{"wg", "occtl", "ip", "systemctl", "iptables"}};
  std::unique_ptr<tarvo::testing::FakeConsole> console_;
  std::unique_ptr<tarvo::testing::HttpServer> agent_;
  std::mutex mutex_;
  std::vector<std::string> clients_;
  std::map<std::string, std::string> since_;  // a client's Connected Since, 1710920000 unless set
  Json agent_sessions_ = Json::array();
  bool agent_away_ = false;  // the agent answers 503
  std::chrono::milliseconds console_delay_{0};
  httpclient::Client client_;
  TrafficTickOptions options_;
};

Json node_ovpn(const std::string& user, int64_t rx, int64_t tx) {
  return {{"username", user},          {"protocol", "OVPN_Local_7505"},
          {"session_id", 3},           {"v_ip", "10.8.0.9"},
          {"ip", "198.51.100.3"},      {"bytes_received", rx},
          {"bytes_sent", tx},          {"mgmt_port", 7505},
          {"connected_at", 1710920000}};
}

TEST_P(TrafficTickTest, CountsTheGrowthOnTheMainServerAndTheNodesAfterTheFirstSighting) {
  add_user("alice");
  add_user("bob");
  add_node(agent_host_);
  ovpn_clients({{"alice", 1000, 2000}});
  agent_reports(Json::array({node_ovpn("bob", 100, 200)}));
  tick();
  // A first sighting only sets the baselines.
  EXPECT_EQ(counters("alice"), Counters(0, 0));
  EXPECT_EQ(counters("bob"), Counters(0, 0));
  EXPECT_EQ(users::user_live_status("alice")->active, 1);

  // The console's and the agent's counters are the server's: what it sent is the user's
  // download.
  ovpn_clients({{"alice", 1500, 2600}});
  agent_reports(Json::array({node_ovpn("bob", 300, 500)}));
  tick();
  EXPECT_EQ(counters("alice"), Counters(600, 500));
  EXPECT_EQ(counters("bob"), Counters(300, 200));
  EXPECT_EQ(node_totals()["node_1"], (Json{{"total_rx", 300}, {"total_tx", 200}}));

  // The state files hold what memory holds.
  Json saved = pyjson::loads(root().read(core::TRAFFIC_STATE_FILE));
  EXPECT_EQ(saved, traffic_state());
  EXPECT_EQ(pyjson::loads(root().read(core::NODE_TRAFFIC_STATE_FILE)), node_totals());

  // A counter that went down adds nothing; growth after it counts again.
  ovpn_clients({{"alice", 10, 20}});
  tick();
  ovpn_clients({{"alice", 60, 70}});
  tick();
  EXPECT_EQ(counters("alice"), Counters(650, 550));
}

TEST_P(TrafficTickTest, ASessionThatBeganSinceTheLastReadingCountsFromZero) {
  for (const char* name : {"alice", "carol", "dave", "erin", "frank", "gina"}) add_user(name);
  add_node(agent_host_);
  const double started = timeutil::now();
  // The first reading after start-up: what is there only sets its baseline.
  ovpn_clients({{"alice", 1000, 2000}});
  tick();
  EXPECT_EQ(counters("alice"), Counters(0, 0));

  // carol connects after that reading and downloads 3.4 MB before the next one; a WireGuard
  // peer's counters run on across its connections, so erin's new peer only sets a baseline.
  since_["carol"] = std::to_string(static_cast<int64_t>(timeutil::now()) - 5);
  ovpn_clients({{"alice", 1100, 2300}, {"carol", 48, 3400000}});
  Json erin_peer = {
      {"username", "erin"},     {"protocol", "WG1_Local"}, {"session_id", "PK9="},
      {"public_key", "PK9="},   {"peer_key", "PK9="},      {"v_ip", "10.20.0.9"},
      {"bytes_received", 5000}, {"bytes_sent", 90000},     {"connected_at", timeutil::now()}};
  agent_reports(Json::array({erin_peer}));
  tick();
  EXPECT_EQ(counters("alice"), Counters(300, 100));
  EXPECT_EQ(counters("carol"), Counters(3400000, 48));
  EXPECT_EQ(counters("erin"), Counters(0, 0));

  // Third reading: carol is gone. dave's session was there before the last reading (the
  // console missed it): it may hold bytes counted before, so it only sets its baseline; a
  // session on the node that began a moment ago counts whole.
  ovpn_clients({{"alice", 1100, 2300}, {"dave", 700, 800}});
  Json frank = node_ovpn("frank", 10, 20000);
  frank["connected_at"] = timeutil::now() - 2;
  agent_reports(Json::array({frank}));
  tick();
  EXPECT_EQ(counters("carol"), Counters(3400000, 48));
  EXPECT_EQ(counters("dave"), Counters(0, 0));
  EXPECT_EQ(counters("frank"), Counters(20000, 10));
  EXPECT_EQ(node_totals()["node_1"], (Json{{"total_rx", 20000}, {"total_tx", 10}}));

  // The panel starts again with the stored reading: carol's new session (from another address)
  // began after it and counts whole, her stored reading of the session that ended taken for no
  // other; alice's, counted before, goes on from its baseline.
  reread_last_reading();
  since_["carol"] = std::to_string(static_cast<int64_t>(timeutil::now()));
  ovpn_clients({{"alice", 1150, 2400}, {"dave", 700, 800}, {"carol", 10, 5000}});
  agent_reports(Json::array());
  tick();
  EXPECT_EQ(counters("carol"), Counters(3405000, 58));
  EXPECT_EQ(counters("alice"), Counters(400, 150));

  // The first start of an installation, no reading stored: a session only sets its baseline,
  // however new.
  forget_last_reading();
  since_["gina"] = std::to_string(static_cast<int64_t>(timeutil::now()));
  ovpn_clients({{"alice", 1150, 2400}, {"gina", 10, 5000}});
  tick();
  EXPECT_EQ(counters("gina"), Counters(0, 0));
  EXPECT_EQ(counters("alice"), Counters(400, 150));
  EXPECT_GT(timeutil::now(), started);
}

// A session begun on the address of one that ended (OpenVPN and ocserv give a user the address
// again) counts whole, not on from the ended one's reading: begun while the panel was down, and
// begun before a reading of nobody (its reader found the console taken by another), which then
// lies after the new session's start.
TEST_P(TrafficTickTest, ASessionOnAReusedAddressCountsWholeWhateverTheLastReading) {
  for (const bool nobody_read_between : {false, true}) {
    SCOPED_TRACE(nobody_read_between ? "a reading of nobody between" : "the panel restarted");
    const std::string user = nobody_read_between ? "pia" : "paul";
    add_user(user);
    ovpn_clients({{user, 10, 100}});
    tick();
    ovpn_clients({{user, 50, 4000100}});
    tick();
    EXPECT_EQ(counters(user), Counters(4000000, 40));
    since_[user] = std::to_string(static_cast<int64_t>(timeutil::now()) - 5);
    if (nobody_read_between) {
      ovpn_clients({});
      tick();
    } else {
      reread_last_reading();
    }
    ovpn_clients({{user, 60, 5000000}});
    tick();
    EXPECT_EQ(counters(user), Counters(9000000, 100));
    // From then on it goes on from its own reading.
    ovpn_clients({{user, 70, 5000500}});
    tick();
    EXPECT_EQ(counters(user), Counters(9000500, 110));
  }
}

// A node's session that began while its agent was away, the main server read all along: the
// panel's reading after the agent's return counts it from zero, after a restart of the panel
// too; one that was read before goes on from its own reading.
TEST_P(TrafficTickTest, ANodesSessionBegunWhileItsAgentWasAwayCountsFromZero) {
  for (const char* name : {"alice", "bob"}) add_user(name);
  add_node(agent_host_);
  ovpn_clients({{"alice", 1000, 2000}});
  agent_reports(Json::array({node_ovpn("bob", 100, 200)}));
  tick();
  agent_reports(Json::array({node_ovpn("bob", 150, 1200)}));
  tick();
  EXPECT_EQ(counters("bob"), Counters(1000, 50));
  {
    std::lock_guard lock(mutex_);
    agent_away_ = true;
  }
  for (int i = 0; i < 8; ++i) {
    nodes::clear_node_failure_cache();
    tick();
  }
  reread_last_reading();
  Json later = node_ovpn("bob", 30, 4000);
  later["session_id"] = 4;
  later["v_ip"] = "10.8.0.10";
  later["connected_at"] = timeutil::now() - 90;
  agent_reports(Json::array({node_ovpn("bob", 250, 5200), later}));
  {
    std::lock_guard lock(mutex_);
    agent_away_ = false;
  }
  nodes::clear_node_failure_cache();
  tick();
  EXPECT_EQ(counters("bob"), Counters(1000 + 4000 + 4000, 50 + 100 + 30));
}

TEST_P(TrafficTickTest, ASessionThatBeganAfterAReadingOfNobodyCountsFromZero) {
  add_user("carol");
  // A panel just started, with nobody online at its first reading.
  ovpn_clients({});
  tick();
  since_["carol"] = std::to_string(static_cast<int64_t>(timeutil::now()) - 5);
  ovpn_clients({{"carol", 48, 3400000}});
  tick();
  EXPECT_EQ(counters("carol"), Counters(3400000, 48));
}

// A session that began while a tick read the sessions is counted whole at that reading and goes
// on from it at the next, though it began after the tick started.
TEST_P(TrafficTickTest, ASessionBegunDuringATickGoesOnFromItsFirstReading) {
  add_user("paul");
  ovpn_clients({});
  tick();
  // The console gives whole seconds: the tick starts on one, the session in that same second.
  timeutil::advance(std::ceil(timeutil::now()) - timeutil::now());
  since_["paul"] = std::to_string(static_cast<int64_t>(timeutil::now()));
  ovpn_clients({{"paul", 10, 3000}});
  tick();
  EXPECT_EQ(counters("paul"), Counters(3000, 10));
  ovpn_clients({{"paul", 20, 5000}});
  tick();
  EXPECT_EQ(counters("paul"), Counters(5000, 20));
}

// A reading file damaged while the panel was down: the start goes by the last tick that the
// traffic state records, says so, and a session begun since counts whole.
TEST_P(TrafficTickTest, ADamagedReadingFileFallsBackOnTheTrafficStatesTime) {
  for (const char* name : {"alice", "carol", "dave"}) add_user(name);
  ovpn_clients({{"alice", 1000, 2000}});
  tick();
  ovpn_clients({{"alice", 1100, 2300}});
  tick();
  const double last_tick = timeutil::now() - 12;
  int started = 0;
  for (const std::string damaged : {"{\"last_reading\": 17", "\x01\xff not a reading"}) {
    SCOPED_TRACE(damaged);
    // The panel stops; the file is damaged; the panel starts again and loads the state.
    root().write(core::TRAFFIC_READING_FILE, damaged);
    set_traffic_state(Json::object());
    core::load_traffic_state();
    reread_last_reading();
    const std::string user = ++started == 1 ? "carol" : "dave";
    since_[user] = std::to_string(static_cast<int64_t>(timeutil::now()) - 5);
    ovpn_clients({{"alice", 1100, 2300}, {user, 48, 3400000}});
    tick();
    EXPECT_EQ(counters(user), Counters(3400000, 48));
    EXPECT_EQ(counters("alice"), Counters(300, 100));
  }
  const std::string said = root().read("/panel.log");
  EXPECT_EQ(count_lines(said, "The last traffic reading's file is damaged"), 2) << said;
  EXPECT_NE(said.find(timeutil::strftime(timeutil::from_epoch(last_tick), timeutil::FMT_DATETIME)),
            std::string::npos)
      << said;
}

// A user's new session listed before the one the panel has read: the new one may look for a
// stored reading by likeness, but never takes the other's own.
TEST_P(TrafficTickTest, ASessionKeepsItsOwnReadingWhenANewOneIsListedFirst) {
  add_user("alice");
  add_user("bob");
  ovpn_clients({{"bob", 10, 20}, {"alice", 100, 1000}});
  tick();
  ovpn_clients({{"alice", 10, 30}, {"alice", 150, 3000}});
  tick();
  EXPECT_EQ(counters("alice"), Counters(2000, 50));
}

TEST_P(TrafficTickTest, TheRealAgentsSessionsAreCounted) {
  add_user("carol");
  add_node(real_agent_host_);
  {
    // The node's own root, for the agent program only: the panel keeps the test's root.
    tarvo::testing::TempRoot node_root;
    paths::set_root(root().dir());
    node_root.write("/dev/shm/active_l2tp_users", "carol:ppp0\n");
    node_root.write("/sys/class/net/ppp0/statistics/rx_bytes", "300\n");
    node_root.write("/sys/class/net/ppp0/statistics/tx_bytes", "400\n");
    node_root.write("/tmp/agent.json", R"({"listen_address": ")" + real_agent_host_ +
                                           R"(", "port": 7506, "main_server": "127.0.0.1"})");
    agent::Program program(node_root, node_root.path("/tmp/agent.json"));
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(tarvo::testing::eventually(
        [&] {
          nodes::clear_node_failure_cache();  // the program may not listen yet
          forget_last_reading();              // the first sighting is that of a panel just started
          tick();
          return traffic_state().contains("carol");
        },
        60s))
        << node_root.read("/tmp/agent.err");
    node_root.write("/sys/class/net/ppp0/statistics/rx_bytes", "1300\n");
    node_root.write("/sys/class/net/ppp0/statistics/tx_bytes", "1400\n");
    tick();
  }
  paths::set_root(root().dir());
  EXPECT_EQ(counters("carol"), Counters(1000, 1000));
  EXPECT_EQ(node_totals()["node_1"], (Json{{"total_rx", 1000}, {"total_tx", 1000}}));
}

TEST_P(TrafficTickTest, OnlyOneTickRunsAtATime) {
  add_user("alice");
  ovpn_clients({{"alice", 1000, 2000}});

  // The job queue and the direct loop start a tick at the same moment: one of them reads.
  console_delay_ = 300ms;
  app::JobQueue queue;
  queue.start(1);
  app::StopFlag stop;
  std::thread loop([&] {
    app::run_direct_loop(
        "update_traffic_and_status", [&] { update_traffic_and_status(database(), client_); }, 60,
        stop);
  });
  queue.submit("update_traffic_and_status",
               [&] { update_traffic_and_status(database(), client_); });
  ASSERT_TRUE(tarvo::testing::eventually([&] { return traffic_state().contains("alice"); }));
  stop.request();
  loop.join();
  queue.stop();
  EXPECT_EQ(status_reads(), 1);
  console_delay_ = 0ms;

  // Another process holding the lock file: every tick ends at once, without a log line.
  const std::string lock_path = root().path(TICK_LOCK_FILE);
  std::thread holder([&] { proc::run({"flock", "-x", lock_path, "sleep", "2"}); });
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] { return !files::Lock::try_acquire_private(TICK_LOCK_FILE).has_value(); }));
  ovpn_clients({{"alice", 1100, 2100}});
  tick();
  EXPECT_EQ(status_reads(), 1);
  holder.join();
  tick();
  EXPECT_EQ(status_reads(), 2);
  EXPECT_EQ(counters("alice"), Counters(100, 100));
  EXPECT_EQ(count_lines(root().read("/panel.log"), "CRITICAL ERROR"), 0);
}

TEST_P(TrafficTickTest, TheRestoreMarkerPausesEveryTick) {
  add_user("alice");
  ovpn_clients({{"alice", 1000, 2000}});
  root().write(core::TRAFFIC_STATE_FILE, R"({"ghost": {}})");
  root().write(RESTORE_MARKER, "");
  tick();
  EXPECT_EQ(console_->accepted(), 0);
  EXPECT_EQ(traffic_state(), Json::object());  // not even loaded
  EXPECT_FALSE(files::Lock::try_acquire_private(TICK_LOCK_FILE) == std::nullopt);

  std::filesystem::remove(root().path(RESTORE_MARKER));
  tick();
  EXPECT_EQ(status_reads(), 1);
  EXPECT_TRUE(traffic_state().contains("alice"));
  EXPECT_FALSE(traffic_state().contains("ghost"));  // a name without a row is dropped
}

TEST_P(TrafficTickTest, ATickFailingAfterItsDeltasPutsTheBaselinesBack) {
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::SubAdmin admin;
    admin.username = "reseller";
    admin.password_hash = "x";
    core::sub_admins().insert(uow, admin);
  }));
  add_user("alice", [](core::User& u) { u.sub_admin_id = 1; });
  ovpn_clients({{"alice", 1000, 2000}});
  tick();
  // The sub-admin's daily usage cannot be booked: the tick fails after the user's deltas.
  ASSERT_TRUE(
      accepted([](db::UnitOfWork& uow) { db::execute(uow, "DROP TABLE sub_admin_daily_usage"); }));
  const Json before = traffic_state();
  ovpn_clients({{"alice", 1500, 2600}});
  tick();
  EXPECT_EQ(count_lines(root().read("/panel.log"), "CRITICAL ERROR in update_traffic_and_status: "),
            1);
  EXPECT_EQ(counters("alice"), Counters(0, 0));
  EXPECT_EQ(traffic_state()["alice"], before["alice"]);

  // Once the table is back the next tick counts the whole growth.
  db::create_all(database(), core::user_tables());
  tick();
  EXPECT_EQ(counters("alice"), Counters(600, 500));
}

TEST_P(TrafficTickTest, AnExcessConnectionIsKilledAfterTheCommit) {
  log::set_level(log::Level::debug);  // the connection limit's line
  add_user("alice", [](core::User& u) { u.max_clients = 1; });
  ovpn_clients({{"alice", 1000, 2000}, {"alice", 10, 20}});
  tick();
  // The first connection (the older one at equal start times: the first listed) is killed on
  // its console once the tick has committed.
  EXPECT_TRUE(tarvo::testing::eventually([&] {
    for (const std::string& c : console_->commands()) {
      if (c.rfind("client-kill 1", 0) == 0) return true;
    }
    return false;
  }));
  EXPECT_EQ(users::user_live_status("alice")->active, 2);
  EXPECT_EQ(count_lines(root().read("/panel.log"), "[CONN_LIMIT_DEBUG] alice"), 1);
}

// A step of the panel that restarts the main server's OpenVPN counts what its clients moved
// since the last tick before the restart ends their sessions: the figures at the stop, not
// those of the last tick, reach the user.
TEST_P(TrafficTickTest, MainOpenvpnRestartCountsTheClientsUpToTheStop) {
  add_user("alice");
  ovpn_clients({{"alice", 1000, 2000}});
  tick();
  ovpn_clients({{"alice", 1500, 2600}});
  tick();
  ASSERT_EQ(counters("alice"), Counters(600, 500));
  install_session_end_reader(database(), client_);
  ovpn_clients({{"alice", 6500, 9600}});
  openvpn::restart_main_service();
  nodes::set_session_end_reader({});
  ovpn_clients({});  // the restart ended the session
  tick();
  EXPECT_EQ(counters("alice"), Counters(7600, 5500));
  ASSERT_EQ(standins_.calls("systemctl").size(), 1u);
  EXPECT_EQ(standins_.calls("systemctl")[0].line(),
            std::string("systemctl restart ") + openvpn::MAIN_SERVICE);
}

// One user's session cut and begun again at once on the same address (a data limit reached and
// renewed at once, the client back on the address the daemon gives it again): the old session's
// end record and the new live session meet under one address in one tick, the first tick after
// the cut or the one after the new session was first read (a record its hook left late). Each is
// counted whole once: the old one to its daemon's final figures from its own last reading, the
// new one from zero. A WireGuard peer has no sessions: taken off and added again, its counters
// start at zero, and the first reading after counts them whole.
TEST_P(TrafficTickTest, ASessionEndingAsTheNextBeginsOnItsAddressIsCountedWholeOnce) {
  for (const char* dir : {"/etc/ocserv", "/etc/openvpn"})
    std::filesystem::create_directories(root().path(dir));
  ASSERT_EQ(core::put_session_end_hooks().size(), 2u);
  // The dumps held from another case on the same clock are none of this one's.
  wireguard::reset_wg_instance_sessions();
  wireguard::reset_wg1_sessions();
  auto run_hook = [&](const char* place, const std::map<std::string, std::string>& vars) {
    std::vector<std::string> argv = {"env", "-i"};
    for (const auto& [name, value] : vars) argv.push_back(name + "=" + value);
    argv.push_back(root().path(place));
    proc::Result r = proc::run(argv, {.timeout = 10});
    ASSERT_TRUE(r.ok()) << r.out << r.err;
  };
  // A session of one protocol as its reader lists it (what the server received and sent, its
  // start, the daemon's client id), and the record its daemon's hook leaves at its end (none for
  // a WireGuard peer taken off).
  struct Protocol {
    const char* name;
    std::function<void(const std::string& user, int64_t rx, int64_t tx, int64_t start, int id)>
        live;
    std::function<void(const std::string& user, int64_t rx, int64_t tx, int64_t start, int id)> end;
  };
  const std::string cisco_ip = "10.10.20.229";
  const Protocol protocols[] = {
      {"openvpn",
       [&](const std::string& user, int64_t rx, int64_t tx, int64_t start, int) {
         since_[user] = std::to_string(start);
         ovpn_clients({{user, rx, tx}});
       },
       [&](const std::string& user, int64_t rx, int64_t tx, int64_t start, int) {
         run_hook(
             core::OPENVPN_SESSION_END_HOOK,
             {{"script_type", "client-disconnect"},
              {"common_name", user},
              {"ifconfig_pool_remote_ip", "10.8.0.2"},
              {"trusted_ip", "203.0.113.1"},
              {"trusted_port", "40001"},
              {"dev", "tun0"},
              {"bytes_received", std::to_string(rx)},
              {"bytes_sent", std::to_string(tx)},
              {"time_unix", std::to_string(start)},
              {"time_duration", std::to_string(static_cast<int64_t>(timeutil::now()) - start)}});
       }},
      {"cisco",
       [&](const std::string& user, int64_t rx, int64_t tx, int64_t start, int id) {
         l2tp_cisco::reset_cisco_sessions_cache();
         standins_.reply("occtl",
                         {.out = pyjson::dumps(Json::array({{{"ID", id},
                                                             {"Username", user},
                                                             {"Remote IP", "198.51.100.7"},
                                                             {"VPN IP", cisco_ip},
                                                             {"RX", rx},
                                                             {"TX", tx},
                                                             {"raw_connected_at", start}}}))});
       },
       [&](const std::string& user, int64_t rx, int64_t tx, int64_t start, int id) {
         run_hook(
             core::OCSERV_SESSION_END_HOOK,
             {{"REASON", "disconnect"},
              {"USERNAME", user},
              {"IP_REMOTE", cisco_ip},
              {"IP_REAL", "198.51.100.7"},
              {"ID", std::to_string(id)},
              {"DEVICE", "vpns0"},
              {"STATS_BYTES_IN", std::to_string(rx)},
              {"STATS_BYTES_OUT", std::to_string(tx)},
              {"STATS_DURATION", std::to_string(static_cast<int64_t>(timeutil::now()) - start)}});
       }},
      {"wireguard",
       [&](const std::string& user, int64_t rx, int64_t tx, int64_t, int) {
         root().write(wireguard::WG1_PEERS_DB,
                      pyjson::dumps(Json{{user, {{"public_key", "PKW="}}}}));
         standins_.reply_to(
             "wg", {"show", "wg1", "dump"},
             {.out = "PRIV=\tPUB=\t51820\toff\nPKW=\t(none)\t198.51.100.8:5\t"
                     "10.20.0.7/32\t" +
                     std::to_string(static_cast<int64_t>(timeutil::now()) - 1) + "\t" +
                     std::to_string(rx) + "\t" + std::to_string(tx) + "\toff\n"});
       },
       {}},
  };
  int n = 0;
  for (const Protocol& p : protocols) {
    for (const bool record_late : {false, true}) {
      const std::string user = std::string(p.name).substr(0, 5) + (record_late ? "late" : "now");
      SCOPED_TRACE(user);
      add_user(user);
      auto none = [&] {
        ovpn_clients({});
        l2tp_cisco::reset_cisco_sessions_cache();
        standins_.reply("occtl", {.out = "[]"});
        standins_.reply_to("wg", {"show", "wg1", "dump"}, {.out = "PRIV=\tPUB=\t51820\toff\n"});
      };
      // Read twice before the cut: the second reading counts 3 MB down and 500 B up.
      const int64_t old_start = static_cast<int64_t>(timeutil::now()) - 600 - ++n;
      none();
      p.live(user, 1000, 2000, old_start, 41);
      tick();
      p.live(user, 1500, 3002000, old_start, 41);
      tick();
      ASSERT_EQ(counters(user), Counters(3000000, 500));
      // Cut with 1 MB more moved, and back at once on the same address.
      const int64_t new_start = static_cast<int64_t>(timeutil::now()) - 2;
      if (p.end) p.end(user, 1600, 4002000, old_start, 41);
      const int64_t old_whole = p.end ? 4000000 : 3000000;
      const int64_t old_up = p.end ? 600 : 500;
      none();
      p.live(user, 10, 500000, new_start, 42);
      if (record_late) {
        // The record is not there yet when the tick reads the folder (its hook still writing).
        const std::string dir = root().path(core::SESSION_ENDS_DIR);
        std::vector<std::filesystem::path> held;
        for (const auto& f : std::filesystem::directory_iterator(dir)) held.push_back(f.path());
        for (const auto& f : held)
          std::filesystem::rename(f, f.parent_path() / ("." + f.filename().string()));
        tick();
        for (const auto& f : held)
          std::filesystem::rename(f.parent_path() / ("." + f.filename().string()), f);
        p.live(user, 20, 900000, new_start, 42);
      }
      tick();
      const int64_t new_down = record_late ? 900000 : 500000;
      const int64_t new_up = record_late ? 20 : 10;
      EXPECT_EQ(counters(user), Counters(old_whole + new_down, old_up + new_up));
      // From then on the new session goes on from its own reading, and the record is gone.
      p.live(user, 30, 1000000, new_start, 42);
      tick();
      EXPECT_EQ(counters(user), Counters(old_whole + 1000000, old_up + 30));
      EXPECT_TRUE(std::filesystem::is_empty(root().path(core::SESSION_ENDS_DIR)));
      none();
      tick();
    }
  }
}

TARVO_ON_BOTH_ENGINES(TrafficTickTest);

}  // namespace
}  // namespace tarvo::traffic
