// OpenVPN end to end with the real daemon and client: the panel installed by scripts/install,
// its users' profiles used by a real openvpn client in a namespace of its own.
#include <sys/wait.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/regex.hpp"
#include "base/timeutil.hpp"
#include "openvpn_daemon_figures.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "protocols/openvpn/sessions.hpp"
#include "real_panel_fixture.hpp"
#include "real_traffic.hpp"

namespace tarvo::testing {
namespace openvpn_clients_rc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What a session says besides the downloads between two readings: keep-alives and the like.
constexpr int64_t kChatter = 16 * 1024;

class OpenvpnClients : public RealPanelTest {
 protected:
  void SetUp() override { start_panel({}, {"openvpn"}, {}); }

  enum class Outcome { up, refused, nothing };
  // A client started from the user's profile as the panel gives it now (or from the copy kept
  // at `profile` when one is given): up once it finished its start, refused once the server
  // turned it away (its certificate revoked, or no client file in ccd), else nothing within the
  // limit. A client that is not up is ended again.
  Outcome connect(const std::string& user, std::chrono::seconds limit = 60s,
                  const std::string& kept = "") {
    disconnect();
    const std::string profile = root_.path("/client/" + user + ".ovpn");
    if (kept.empty()) {
      if (save_openvpn_profile(user).empty()) return Outcome::nothing;
    } else {
      root_.write("/client/" + user + ".ovpn", kept);
    }
    const size_t seen = server_log().size();
    log_ = root_.path("/client/" + user + "-" + std::to_string(++runs_) + ".log");
    client_ = net_->start_in_client({"openvpn", "--config", profile}, log_);
    Outcome outcome = Outcome::nothing;
    poll_until(
        [&] {
          if (client_log().find("Initialization Sequence Completed") != std::string::npos) {
            outcome = Outcome::up;
          } else {
            const std::string said = server_log().substr(std::min(seen, server_log().size()));
            if (said.find("certificate revoked: CN=" + user) != std::string::npos ||
                said.find("authentication failed for common name '" + user + "'") !=
                    std::string::npos) {
              outcome = Outcome::refused;
            }
          }
          return outcome != Outcome::nothing;
        },
        limit);
    if (outcome != Outcome::up) disconnect();
    return outcome;
  }
  std::string server_log() const {
    return read_whole_file(units_dir_ + "/openvpn-server@server.log");
  }
  void disconnect() {
    VpnNamespaces::end(client_);
    client_ = -1;
  }
  std::string client_log() const { return read_whole_file(log_); }
  // Whether the panel's reader of the server's console lists exactly one session within 30 s;
  // `sessions` holds what it last listed.
  bool one_session(std::vector<pyjson::Json>& sessions) const {
    return poll_until(
        [&] {
          sessions = openvpn::openvpn_sessions_of_ports({7505});
          return sessions.size() == 1;
        },
        30s);
  }
  // The state letter (V, R, E) of the user's newest certificate in the live PKI, "" if none.
  std::string certificate_state(const std::string& user) const {
    std::istringstream in(root_.read("/etc/openvpn/server/easy-rsa/pki/index.txt"));
    std::string state;
    for (std::string line; std::getline(in, line);) {
      if (line.ends_with("/CN=" + user)) state = line.substr(0, 1);
    }
    return state;
  }

  // What the server sent in every session it listed so far, as it counts it itself (the user's
  // download).
  int64_t daemon_sent() {
    if (figures_.read().empty()) return -1;
    return figures_.totals().first;
  }
  int64_t downloaded(ApiKey& key, const std::string& user) {
    return key.send("GET", "/api/v1/users/" + user).value("download_bytes", int64_t{-1});
  }

  pid_t client_ = -1;
  std::string log_;
  int runs_ = 0;
  OpenvpnDaemonFigures figures_;
};

TEST_F(OpenvpnClients, AUserConnectsIsCountedAndIsDroppedAndLetBackAndRevoked) {
  ApiKey key(*browser_, port_);
  pyjson::Json made = key.post("/api/v1/users", R"({"username": "alice"})");
  ASSERT_EQ(made["success"], true) << made.dump();
  const double before = timeutil::now();
  ASSERT_EQ(connect("alice"), Outcome::up) << client_log() << units();
  ASSERT_TRUE(poll_until([&] { return net_->ping_from_client("10.8.0.1"); }, 30s)) << client_log();

  // The panel's reader of the server's console: the session with its addresses and start.
  std::vector<pyjson::Json> sessions;
  ASSERT_TRUE(one_session(sessions));
  EXPECT_EQ(sessions[0]["username"], "alice") << pyjson::dumps(sessions[0]);
  EXPECT_EQ(sessions[0]["real_ip"], kClientAddress) << pyjson::dumps(sessions[0]);
  EXPECT_TRUE(sessions[0]["v_ip"].get<std::string>().starts_with("10.8.0."));
  const double at = sessions[0]["connected_at"].get<double>();
  EXPECT_GE(at, std::floor(before) - 1) << pyjson::dumps(sessions[0]);
  EXPECT_LE(at, timeutil::now());

  // The panel sees the session; the client downloads 3 MB and sends little.
  TrafficSource source;
  ASSERT_EQ(fetch_from_client(*net_, "10.8.0.1", source.port()), kDownloadBytes);
  expect_counted(*this, key, "alice", "openvpn");

  // Disabled: the session is dropped and a new one refused; enabled, it comes back.
  pyjson::Json off = key.post("/api/v1/users/alice/toggle", "{}");
  ASSERT_EQ(off["is_active"], false) << off.dump();
  EXPECT_TRUE(poll_until([&] { return !net_->ping_from_client("10.8.0.1"); }, 60s)) << client_log();
  EXPECT_EQ(connect("alice"), Outcome::refused) << client_log() << server_log();
  pyjson::Json on = key.post("/api/v1/users/alice/toggle", "{}");
  ASSERT_EQ(on["is_active"], true) << on.dump();
  ASSERT_EQ(connect("alice"), Outcome::up) << client_log() << panel_log();
  EXPECT_TRUE(poll_until([&] { return net_->ping_from_client("10.8.0.1"); }, 30s));
  const std::string profile = root_.read("/client/alice.ovpn");

  // Deleted: the certificate is revoked, and the old profile no longer connects.
  disconnect();
  pyjson::Json gone = key.send("DELETE", "/api/v1/users/alice");
  ASSERT_EQ(gone["success"], true) << gone.dump();
  ASSERT_TRUE(poll_until([&] { return certificate_state("alice") == "R"; }, 60s))
      << root_.read("/etc/openvpn/server/easy-rsa/pki/index.txt") << panel_log();
  // openvpn reads a changed revocation list at the handshake that finds it changed, after that
  // handshake's own check: the first attempt may still get through, the next never does.
  // A session of a user the panel no longer has is ended at its next reading.
  if (connect("alice", 60s, profile) == Outcome::up) {
    EXPECT_TRUE(poll_until([&] { return !net_->ping_from_client("10.8.0.1"); }, 60s))
        << "a deleted user's session stays up" << server_log();
    disconnect();
  }
  EXPECT_EQ(connect("alice", 60s, profile), Outcome::refused) << client_log() << server_log();
}

// A user of one connection with two clients: the panel ends the older session and that client
// stops (told to halt, not to restart), so the newer one is the user's only session from then on.
TEST_F(OpenvpnClients, AUserOfOneConnectionKeepsOnlyTheNewestClient) {
  ApiKey key(*browser_, port_);
  pyjson::Json made = key.post("/api/v1/users", R"({"username": "erin", "max_clients": 1})");
  ASSERT_EQ(made["success"], true) << made.dump();
  ASSERT_EQ(connect("erin"), Outcome::up) << client_log() << units();
  // Sessions are ordered by their start in whole seconds: the second client starts in a later
  // second than the first one's, so that the first is the older.
  std::vector<pyjson::Json> sessions;
  ASSERT_TRUE(one_session(sessions));
  const double first_at = sessions[0]["connected_at"].get<double>();
  ASSERT_TRUE(poll_until([&] { return timeutil::now() >= std::floor(first_at) + 1; }, 30s));
  const std::string first_log = log_;
  const pid_t first = client_;
  client_ = -1;  // from here on the second client is the fixture's
  log_ = root_.path("/client/erin-second.log");
  client_ = net_->start_in_client({"openvpn", "--config", root_.path("/client/erin.ovpn")}, log_);
  ASSERT_TRUE(poll_until(
      [&] { return client_log().find("Initialization Sequence Completed") != std::string::npos; },
      60s))
      << client_log();

  // The older client is told to stop and its process ends (told to restart, it would connect
  // again at once and the two would take turns).
  ASSERT_TRUE(ends_by_itself(first, 90s)) << read_whole_file(first_log) << panel_log();
  EXPECT_THAT(read_whole_file(first_log), HasSubstr("SIGTERM[soft,server-pushed-halt]"));

  // The newer client is the user's only session, never made to connect again.
  EXPECT_TRUE(one_session(sessions)) << sessions.size() << " sessions";
  const std::string second = client_log();
  EXPECT_EQ(second.find("Initialization Sequence Completed"),
            second.rfind("Initialization Sequence Completed"))
      << "the newer client was made to reconnect: " << second;
  EXPECT_EQ(second.find("server-pushed"), std::string::npos) << second;
}

// An extra port made from the template that the install wrote: the main server's DNS servers
// are pushed, and the port logs to files of its own.
TEST_F(OpenvpnClients, AnExtraPortRunsOnTheInstallsTemplateWithTheMainServersDns) {
  ApiKey key(*browser_, port_);
  ASSERT_EQ(key.post("/api/v1/users", R"({"username": "pete"})")["success"], true);
  pyjson::Json added = api("POST", "/api/v1/ports",
                           R"({"public_port": 1195, "protocol": "tcp", "server_ids": ["main"]})");
  ASSERT_EQ(added["success"], true) << added.dump() << panel_log();
  EXPECT_THAT(panel_log(), ::testing::Not(HasSubstr("'template.conf' not found")));
  const std::string conf = root_.read("/etc/openvpn/server/server-1195-tcp.conf");
  for (const char* line : {"\nproto tcp\n", "\nstatus /etc/openvpn/openvpn-status-1195-tcp.log\n",
                           "\nlog /var/log/openvpn/server-1195-tcp.log\n", "\nmultihome\n"}) {
    EXPECT_THAT(conf, HasSubstr(line));
  }
  auto subnet = regex::Regex(R"(\nserver (10\.8\.\d+)\.0 )").search(conf);
  ASSERT_TRUE(subnet) << conf;
  const std::string gateway = std::string(subnet->group(1)) + ".1";

  httpclient::Response file =
      browser_->send("GET", "/download_specific_ovpn/pete/main_config/0/1195/tcp");
  ASSERT_EQ(file.status, 200) << file.body;
  ASSERT_EQ(connect("pete", 60s, file.body), Outcome::up)
      << client_log() << units() << root_.read("/var/log/openvpn/server-1195-tcp.log");
  EXPECT_TRUE(poll_until([&] { return net_->ping_from_client(gateway); }, 30s)) << client_log();

  // What the client was pushed: the main server's DNS servers, not the minimal configuration's.
  std::istringstream main_conf(root_.read("/etc/openvpn/server/server.conf"));
  int servers = 0;
  for (std::string line; std::getline(main_conf, line);) {
    auto dns = regex::Regex(R"re(^push "dhcp-option DNS (\S+)"$)re").search(line);
    if (!dns) continue;
    ++servers;
    EXPECT_THAT(client_log(), HasSubstr("dhcp-option DNS " + std::string(dns->group(1))));
  }
  EXPECT_GT(servers, 0);
  // The port's own log and status file.
  EXPECT_THAT(root_.read("/var/log/openvpn/server-1195-tcp.log"),
              HasSubstr("Initialization Sequence Completed"));
  EXPECT_TRUE(root_.exists("/etc/openvpn/openvpn-status-1195-tcp.log"));
}

TEST_F(OpenvpnClients, AServerOfTheOperatorsOwnIsKeptByTheInstallAndStillServesItsClients) {
  ApiKey key(*browser_, port_);
  ASSERT_EQ(key.post("/api/v1/users", R"({"username": "olga"})")["success"], true);
  ASSERT_EQ(connect("olga"), Outcome::up) << client_log() << units();
  disconnect();
  const std::string profile = root_.read("/client/olga.ovpn");

  // The server becomes one of the operator's own: a line of theirs, and no client-common.txt.
  std::filesystem::remove(root_.path("/etc/openvpn/server/client-common.txt"));
  const std::string theirs = root_.read("/etc/openvpn/server/server.conf") + "mute 20\n";
  root_.write("/etc/openvpn/server/server.conf", theirs);
  proc::Result again = proc::run(
      {"bash", std::string(TARVO_SOURCE_DIR) + "/scripts/install"},
      {.env = {{"TARVO_ROOT", root_.dir()}, {"TARVO_PROGRAM_DIR", program_dir()}}, .timeout = 600});
  ASSERT_TRUE(again.ok()) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr(" is not: the OpenVPN server is kept as it is"));
  EXPECT_EQ(root_.read("/etc/openvpn/server/server.conf"), theirs);
  EXPECT_FALSE(root_.exists("/etc/openvpn/server/client-common.txt"));

  // Started again from that file, as at the next boot, the real server takes the user back.
  ASSERT_TRUE(proc::run({"systemctl", "restart", "openvpn-server@server"}).ok()) << units();
  EXPECT_EQ(connect("olga", 60s, profile), Outcome::up) << client_log() << server_log();
  EXPECT_TRUE(poll_until([&] { return net_->ping_from_client("10.8.0.1"); }, 30s));
}

TEST_F(OpenvpnClients, AUserBroughtBackByARestoreConnectsAgain) {
  ApiKey key(*browser_, port_);
  ASSERT_EQ(key.post("/api/v1/users", R"({"username": "dave"})")["success"], true);
  ASSERT_EQ(connect("dave"), Outcome::up) << client_log() << units();
  disconnect();

  // A backup while dave is there, as the backup page takes it.
  const std::string archive = take_backup();
  ASSERT_FALSE(archive.empty());

  // dave is deleted (his certificate revoked in the live PKI), then the backup restored over it.
  ASSERT_EQ(key.send("DELETE", "/api/v1/users/dave")["success"], true);
  ASSERT_TRUE(poll_until([&] { return certificate_state("dave") == "R"; }, 60s));
  restore(archive, true);
  if (HasFatalFailure()) return;

  // He is back with a certificate the live PKI accepts, and the profile the panel gives now
  // connects at once.
  EXPECT_EQ(certificate_state("dave"), "V")
      << root_.read("/etc/openvpn/server/easy-rsa/pki/index.txt");
  EXPECT_EQ(connect("dave"), Outcome::up) << client_log() << server_log();
  EXPECT_TRUE(poll_until([&] { return net_->ping_from_client("10.8.0.1"); }, 30s));
}

// The panel stopped and started again: a session that began while it was down counts from
// zero, one it had read goes on from its baseline, so the user's download stays what the server
// sent.
TEST_F(OpenvpnClients, WhatASessionMovesWhileThePanelIsDownIsCountedOnce) {
  ApiKey key(*browser_, port_);
  ASSERT_EQ(key.post("/api/v1/users", R"({"username": "paul"})")["success"], true);
  ASSERT_EQ(connect("paul"), Outcome::up) << client_log() << units();
  const std::string profile = root_.read("/client/paul.ovpn");
  TrafficSource source;
  ASSERT_EQ(fetch_from_client(*net_, "10.8.0.1", source.port()), kDownloadBytes);
  expect_counted(*this, key, "paul", "openvpn");

  // The panel stops after a reading; that session ends, and a new one downloads while the
  // panel is down (begun in a later second than the reading, as the console gives whole ones).
  ASSERT_TRUE(readings_pass(1));
  panel_->stop();
  daemon_sent();
  ASSERT_TRUE(poll_until([&] { return timeutil::now() >= std::floor(last_reading()) + 1; }, 10s));
  ASSERT_EQ(connect("paul", 60s, profile), Outcome::up) << client_log();
  ASSERT_EQ(fetch_from_client(*net_, "10.8.0.1", source.port()), kDownloadBytes);

  // Started again, and once more with that session still there: after two readings each time,
  // the download is what the server sent in both sessions, give or take the chatter of the
  // first one after its client ended (the server lists it until its keep-alive gives up on it,
  // and may drop it between two of this test's reads).
  for (int start = 1; start <= 2; ++start) {
    start_unit();
    ASSERT_TRUE(readings_pass(2)) << panel_log();
    const int64_t counted = downloaded(key, "paul");
    const int64_t sent = daemon_sent();
    EXPECT_LE(counted, sent + kChatter) << "start " << start;
    EXPECT_GE(counted, sent - kChatter) << "start " << start << panel_log();
    std::printf(
        "openvpn, panel started again (%d): the server sent %lld B, the panel counts %lld B\n",
        start, static_cast<long long>(sent), static_cast<long long>(counted));
  }
}

// A restore stops the VPN services: what the sessions moved since the last reading is read
// before they stop, and the restored counters keep it, also where the backup's are written over.
TEST_F(OpenvpnClients, WhatMovedSinceTheLastReadingOutlivesARestore) {
  ApiKey key(*browser_, port_);
  ASSERT_EQ(key.post("/api/v1/users", R"({"username": "rita"})")["success"], true);
  ASSERT_EQ(connect("rita"), Outcome::up) << client_log() << units();
  TrafficSource source;
  ASSERT_EQ(fetch_from_client(*net_, "10.8.0.1", source.port()), kDownloadBytes);
  expect_counted(*this, key, "rita", "openvpn");
  const int64_t backed_up = downloaded(key, "rita");
  // The panel started again with a tick of an hour: after its first reading nothing reads the
  // sessions until the restore, and the client downloads as much again.
  std::string archive;
  back_up_and_restart_with_a_slow_tick(archive);
  if (HasFatalFailure()) return;
  ASSERT_EQ(fetch_from_client(*net_, "10.8.0.1", source.port()), kDownloadBytes);
  const int64_t sent = daemon_sent();
  EXPECT_LT(downloaded(key, "rita"), backed_up + kDownloadBytes);

  // Restored with the backup's counters written over the live ones, the second download stays.
  restore(archive, true);
  if (HasFatalFailure()) return;
  const int64_t counted = downloaded(key, "rita");
  EXPECT_GE(counted, backed_up + kDownloadBytes) << panel_log();
  EXPECT_LE(counted, sent + kChatter);
  std::printf(
      "openvpn, restore: the server sent %lld B, the panel counts %lld B (the backup %lld B)\n",
      static_cast<long long>(sent), static_cast<long long>(counted),
      static_cast<long long>(backed_up));
}

// What the server of console `port` sent its clients (their download) as it counts itself now.
int64_t console_sent(int port) {
  std::vector<pyjson::Json> sessions;
  poll_until(
      [&] {
        openvpn::reset_mgmt_console_state();
        sessions = openvpn::openvpn_sessions_of_ports({port});
        return !sessions.empty();
      },
      30s);
  int64_t sum = 0;
  for (const pyjson::Json& s : sessions) sum += s["bytes_sent"].get<int64_t>();
  return sum;
}

// A client that ends its session at once (its exit notice over UDP, or its TCP connection
// closed) right after a download, between two readings: counted to the server's own figure,
// once (the panel started again adds nothing).
TEST_F(OpenvpnClients, ASessionThatEndsBetweenTwoReadingsIsCountedToItsEnd) {
  ApiKey key(*browser_, port_);
  ASSERT_EQ(key.post("/api/v1/users", R"({"username": "ueli"})")["success"], true);
  pyjson::Json added = api("POST", "/api/v1/ports",
                           R"({"public_port": 1195, "protocol": "tcp", "server_ids": ["main"]})");
  ASSERT_EQ(added["success"], true) << added.dump() << panel_log();
  const std::string tcp_conf = root_.read("/etc/openvpn/server/server-1195-tcp.conf");
  EXPECT_THAT(tcp_conf, HasSubstr("\nclient-disconnect /etc/openvpn/tarvo-session-end\n"));
  auto console = regex::Regex(R"(\nmanagement 127\.0\.0\.1 (\d+))").search(tcp_conf);
  ASSERT_TRUE(console) << tcp_conf;
  const int tcp_port = std::stoi(std::string(console->group(1)));
  auto subnet = regex::Regex(R"(\nserver (10\.8\.\d+)\.0 )").search(tcp_conf);
  ASSERT_TRUE(subnet) << tcp_conf;

  // A reading every 10 s: the downloads and the end fall between two of them.
  tick_seconds_ = "10";
  start_unit();
  TrafficSource source;
  ASSERT_FALSE(save_openvpn_profile("ueli").empty());
  httpclient::Response tcp_file =
      browser_->send("GET", "/download_specific_ovpn/ueli/main_config/0/1195/tcp");
  ASSERT_EQ(tcp_file.status, 200) << tcp_file.body;
  struct Run {
    const char* name;
    std::string profile;
    int console;
    std::string gateway;
  };
  const Run runs[] = {
      {"udp, exit notice", root_.read("/client/ueli.ovpn") + "explicit-exit-notify 1\n", 7505,
       "10.8.0.1"},
      {"tcp", tcp_file.body, tcp_port, std::string(subnet->group(1)) + ".1"},
  };
  int64_t expected = 0;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    ASSERT_EQ(connect("ueli", 60s, run.profile), Outcome::up) << client_log() << units();
    ASSERT_TRUE(readings_pass(1));
    ASSERT_FALSE(connections("ueli").value("connections", pyjson::Json::array()).empty());
    ASSERT_TRUE(readings_pass(1));
    const int64_t before = downloaded(key, "ueli");
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(fetch_from_client(*net_, run.gateway, source.port()), kDownloadBytes);
    // The server's own figure just before the end, which adds a packet or two.
    const int64_t sent = console_sent(run.console);
    disconnect();
    ASSERT_TRUE(readings_pass(2)) << panel_log();
    const int64_t counted = downloaded(key, "ueli") - before;
    std::printf(
        "openvpn %s, ended between two readings: the server sent %lld B in the session, "
        "the panel counts %lld B of it after its last reading (%lld B before)\n",
        run.name, static_cast<long long>(sent), static_cast<long long>(counted),
        static_cast<long long>(before));
    EXPECT_GE(before + counted, expected + sent - 64 * 1024) << panel_log() << units();
    EXPECT_LE(before + counted, expected + sent + 64 * 1024);
    expected = before + counted;
  }
  EXPECT_TRUE(std::filesystem::is_empty(root_.path("/var/lib/tarvo/session-ends")));
  start_unit();
  ASSERT_TRUE(readings_pass(2)) << panel_log();
  EXPECT_EQ(downloaded(key, "ueli"), expected);
}

}  // namespace
}  // namespace openvpn_clients_rc
}  // namespace tarvo::testing
