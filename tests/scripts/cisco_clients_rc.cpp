// The Cisco protocol end to end with the real ocserv and a real openconnect client: the panel
// installed by scripts/install --cisco, its user made through the page form.
#include <sys/mount.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "base/timeutil.hpp"
#include "protocols/l2tp_cisco/cisco_sessions.hpp"
#include "protocols/openvpn/sessions.hpp"
#include "real_panel_fixture.hpp"
#include "real_traffic.hpp"

namespace tarvo::testing {
namespace cisco_clients_rc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kServerTunnel = kCiscoServerTunnel;

class CiscoClients : public RealPanelTest {
 protected:
  void SetUp() override {
    start_panel({"--cisco"}, {"ocserv", "occtl", "openconnect"}, {"ocserv"});
    if (IsSkipped() || HasFatalFailure()) return;
    timeutil::set_process_timezone();
    wait_for_ocserv();
  }

  bool connect(const std::string& user, const std::string& password,
               std::chrono::seconds limit = 60s) {
    return connect_cisco(user, password, limit);
  }
  void disconnect() { disconnect_cisco(); }
  std::string client_log() const { return cisco_log(); }

  // What ocserv sent in every session it listed so far, as it counts it itself (the user's
  // download); a session that is no longer listed keeps its last figure.
  int64_t daemon_sent() {
    std::vector<pyjson::Json> sessions;
    if (!poll_until(
            [&] {
              l2tp_cisco::reset_cisco_sessions_cache();
              sessions = l2tp_cisco::get_local_cisco_sessions();
              return !sessions.empty();
            },
            30s)) {
      ADD_FAILURE() << "no session";
      return -1;
    }
    for (const pyjson::Json& s : sessions) {
      sent_by_session_[pyjson::dumps(s["session_id"])] = s["bytes_sent"].get<int64_t>();
    }
    int64_t sum = 0;
    for (const auto& [session, sent] : sent_by_session_) sum += sent;
    return sum;
  }
  int64_t downloaded(ApiKey& key, const std::string& user) {
    return key.send("GET", "/api/v1/users/" + user).value("download_bytes", int64_t{-1});
  }
  void add_user(const std::string& user) {
    pyjson::Json made = browser_->json_of(browser_->form(
        "/add_user", {{"username", user}, {"enable_cisco", "on"}, {"cisco_password", kPassword}}));
    ASSERT_EQ(made["success"], true) << made.dump();
  }

  static constexpr const char* kPassword = "Cisco-pass1";
  std::map<std::string, int64_t> sent_by_session_;
};

// What a session says besides the downloads between two readings: keep-alives and the like.
constexpr int64_t kChatter = 16 * 1024;

TEST_F(CiscoClients, AUserConnectsIsReadAndCountedAndIsDroppedAndLetBackAndRemoved) {
  pyjson::Json made = browser_->json_of(browser_->form(
      "/add_user",
      {{"username", "carol"}, {"enable_cisco", "on"}, {"cisco_password", "Cisco-pass1"}}));
  ASSERT_EQ(made["success"], true) << made.dump();
  const double before = timeutil::now();
  ASSERT_TRUE(connect("carol", "Cisco-pass1")) << client_log() << units();
  ASSERT_TRUE(poll_until([&] { return net_->ping_from_client(kServerTunnel); }, 30s))
      << client_log();

  // The panel's reader, through the real occtl of this ocserv: the address, and the start to
  // the second, though ocserv 1.1.6 prints it to the minute.
  std::vector<pyjson::Json> sessions;
  ASSERT_TRUE(poll_until(
      [&] {
        sessions = l2tp_cisco::get_local_cisco_sessions();
        return sessions.size() == 1 && sessions[0]["username"] == "carol";
      },
      30s))
      << units();
  const std::string address = read_whole_file(cisco_up_file_);
  EXPECT_EQ(sessions[0]["v_ip"], address.substr(0, address.find('\n')));
  EXPECT_EQ(sessions[0]["ip"], kClientAddress);
  const double at = sessions[0]["connected_at"].get<double>();
  EXPECT_GE(at, std::floor(before) - 1);
  EXPECT_LE(at, timeutil::now());

  // The bytes moved before the panel's first reading of the session count, in the right
  // direction.
  ApiKey key(*browser_, port_);
  TrafficSource source;
  ASSERT_EQ(fetch_from_client(*net_, kServerTunnel, source.port()), kDownloadBytes);
  expect_counted(*this, key, "carol", "cisco");

  // Disabled: dropped, and refused at the next log-in; enabled: let back.
  pyjson::Json off = key.post("/api/v1/users/carol/toggle", "{}");
  ASSERT_EQ(off["is_active"], false) << off.dump();
  EXPECT_TRUE(poll_until([&] { return !net_->ping_from_client(kServerTunnel); }, 60s))
      << client_log();
  EXPECT_FALSE(connect("carol", "Cisco-pass1", 20s)) << "a disabled user connected";
  pyjson::Json on = key.post("/api/v1/users/carol/toggle", "{}");
  ASSERT_EQ(on["is_active"], true) << on.dump();
  ASSERT_TRUE(connect("carol", "Cisco-pass1")) << client_log() << panel_log();
  EXPECT_TRUE(poll_until([&] { return net_->ping_from_client(kServerTunnel); }, 30s));

  // Deleted: dropped, and its password no longer logs in.
  pyjson::Json gone = key.send("DELETE", "/api/v1/users/carol");
  ASSERT_EQ(gone["success"], true) << gone.dump();
  EXPECT_TRUE(poll_until([&] { return !net_->ping_from_client(kServerTunnel); }, 60s))
      << client_log();
  EXPECT_FALSE(connect("carol", "Cisco-pass1", 20s)) << "a deleted user connected";
  EXPECT_THAT(root_.read("/etc/ocserv/ocpasswd"), ::testing::Not(HasSubstr("carol:")));
}

// A user of one connection on OpenVPN and then, a few seconds later in the same minute, on
// openconnect: the panel ends the older session, the OpenVPN one (ocserv prints the start of its
// session to the minute, which is read to the second), and the openconnect session stays.
TEST_F(CiscoClients, OneConnectionOverTwoProtocolsInOneMinuteEndsTheOlderSession) {
  pyjson::Json made = browser_->json_of(browser_->form("/add_user", {{"username", "ivan"},
                                                                     {"enable_openvpn", "on"},
                                                                     {"enable_cisco", "on"},
                                                                     {"cisco_password", kPassword},
                                                                     {"max_clients", "1"}}));
  ASSERT_EQ(made["success"], true) << made.dump();
  // The OpenVPN client starts a few seconds into a minute (a start to the minute alone would
  // put the openconnect session first), early enough that both start within it.
  ASSERT_TRUE(poll_until(
      [] {
        const double second = std::fmod(timeutil::now(), 60);
        return second >= 3 && second < 12;
      },
      70s));
  connect_openvpn("ivan");
  if (HasFatalFailure()) return;
  std::vector<pyjson::Json> openvpn_sessions;
  ASSERT_TRUE(poll_until(
      [&] {
        openvpn_sessions = openvpn::openvpn_sessions_of_ports({7505});
        return openvpn_sessions.size() == 1;
      },
      30s));
  const double openvpn_at = openvpn_sessions[0]["connected_at"].get<double>();
  ASSERT_TRUE(poll_until([&] { return timeutil::now() >= std::floor(openvpn_at) + 2; }, 30s));
  ASSERT_TRUE(connect("ivan", kPassword)) << client_log() << units();

  // The OpenVPN client is told to stop and its process ends.
  EXPECT_TRUE(ends_by_itself(openvpn_client_, 60s))
      << "the older session, OpenVPN's, stayed" << client_log() << panel_log();
  openvpn_client_ = -1;
  EXPECT_THAT(read_whole_file(root_.path("/client/ivan-openvpn.log")),
              HasSubstr("SIGTERM[soft,server-pushed-halt]"));

  // The panel never ended the openconnect session, which is the user's only one and carries.
  ASSERT_TRUE(readings_pass(2));
  std::istringstream log(panel_log());
  for (std::string line; std::getline(log, line);) {
    if (line.find("[CONN_LIMIT_DEBUG] ivan:") == std::string::npos) continue;
    std::string killing = line.substr(line.find("killing="));
    for (char& c : killing) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_THAT(killing, ::testing::Not(HasSubstr("cisco"))) << line;
  }
  std::vector<pyjson::Json> cisco = l2tp_cisco::get_local_cisco_sessions();
  ASSERT_EQ(cisco.size(), 1u) << client_log();
  EXPECT_TRUE(poll_until([&] { return net_->ping_from_client(kServerTunnel); }, 30s));
  const double cisco_at = cisco[0]["connected_at"].get<double>();
  EXPECT_GT(cisco_at, openvpn_at);
  EXPECT_EQ(std::floor(cisco_at / 60), std::floor(openvpn_at / 60))
      << "the two sessions did not start in one minute";
}

// The file read-only where the panel writes it (a read-only bind mount over itself in the
// test's own mount namespace), while it lives; the daemon reads it as before.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(std::string path) : path_(std::move(path)) {
    if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "bind " << path_ << ": " << std::strerror(errno);
      return;
    }
    mounted_ = true;
    if (::mount(nullptr, path_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      ADD_FAILURE() << "read-only " << path_ << ": " << std::strerror(errno);
  }
  ~ReadOnlyFile() { release(); }
  void release() {
    if (mounted_ && ::umount2(path_.c_str(), MNT_DETACH) != 0)
      ADD_FAILURE() << "umount " << path_ << ": " << std::strerror(errno);
    mounted_ = false;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// A disable that the password file refuses: the page's answer tells it, the user is stored
// disabled, its session is cut and stays cut, and a new log-in is cut at the panel's next
// reading; once the file takes writes again, the line goes when the user is next seen.
TEST_F(CiscoClients, ADisableThePasswordFileRefusesIsToldAndTheSessionStaysCut) {
  add_user("dave");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(connect("dave", kPassword)) << client_log() << units();
  ASSERT_TRUE(poll_until([&] { return net_->ping_from_client(kServerTunnel); }, 30s));
  auto listed = [] {
    l2tp_cisco::reset_cisco_sessions_cache();
    for (const pyjson::Json& s : l2tp_cisco::get_local_cisco_sessions()) {
      if (s["username"] == "dave") return true;
    }
    return false;
  };
  ASSERT_TRUE(poll_until(listed, 30s));

  ReadOnlyFile refusing(root_.path("/etc/ocserv/ocpasswd"));
  if (HasFailure()) return;
  pyjson::Json off = api("POST", "/toggle_user_status/dave", R"({"isActive": false})");
  ASSERT_EQ(off["success"], true) << off.dump();
  EXPECT_THAT(off["message"].get<std::string>(),
              HasSubstr("Disabled; Cisco could not be updated: "));
  EXPECT_EQ(off["warnings"].size(), 1u) << off.dump();
  EXPECT_EQ(off["status"]["is_active"], false) << off.dump();
  const std::string log = panel_log();
  EXPECT_THAT(log, HasSubstr("Disable of dave partly failed: Cisco could not be updated"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("User 'dave' fully disabled.")));
  EXPECT_THAT(root_.read("/etc/ocserv/ocpasswd"), HasSubstr("dave:"));  // the file refused

  // Cut, and still cut over the next readings.
  EXPECT_TRUE(poll_until([&] { return !listed(); }, 30s)) << client_log();
  EXPECT_FALSE(net_->ping_from_client(kServerTunnel));
  ASSERT_TRUE(readings_pass(1));
  bool back = false;
  poll_until(
      [&] {
        back = back || listed();
        return false;
      },
      6s, 500ms);
  EXPECT_FALSE(back) << "a disabled user's session came back" << client_log();

  // A new log-in with the password that the file still holds: cut at the next reading.
  if (connect("dave", kPassword, 20s)) {
    EXPECT_TRUE(poll_until([&] { return !listed(); }, 20s)) << "a disabled user stayed connected";
    EXPECT_TRUE(poll_until([&] { return !net_->ping_from_client(kServerTunnel); }, 20s));
  }
  disconnect();

  // The file takes writes again: the line goes when the user is next seen, and the password
  // no longer logs in.
  refusing.release();
  if (connect("dave", kPassword, 20s)) {
    EXPECT_TRUE(poll_until([&] { return !listed(); }, 20s)) << panel_log();
  }
  EXPECT_TRUE(poll_until(
      [&] { return root_.read("/etc/ocserv/ocpasswd").find("dave:") == std::string::npos; }, 20s))
      << panel_log();
  EXPECT_FALSE(connect("dave", kPassword, 20s)) << "a disabled user connected";
}

// The panel stopped and started again: what moved while it was down is counted once, each
// session from its own stored reading, or from zero when it began while the panel was down.
TEST_F(CiscoClients, WhatASessionMovesWhileThePanelIsDownIsCountedOnce) {
  add_user("paul");
  if (HasFatalFailure()) return;
  ApiKey key(*browser_, port_);
  ASSERT_TRUE(connect("paul", kPassword)) << client_log() << units();
  TrafficSource source;
  ASSERT_EQ(fetch_from_client(*net_, kServerTunnel, source.port()), kDownloadBytes);
  expect_counted(*this, key, "paul", "cisco");

  // The panel stops after a reading; the client is started again and downloads while the panel
  // is down, on a session of its own. ocserv gives the user the address of the ended session
  // again and the session's start to the minute: the new one begins in a later minute than the
  // reading, which is how the panel tells that it was never read.
  ASSERT_TRUE(readings_pass(1));
  panel_->stop();
  daemon_sent();
  const double next_minute = (std::floor(last_reading() / 60) + 1) * 60;
  ASSERT_TRUE(poll_until([&] { return timeutil::now() >= next_minute; }, 70s));
  ASSERT_TRUE(connect("paul", kPassword)) << client_log();
  ASSERT_EQ(fetch_from_client(*net_, kServerTunnel, source.port()), kDownloadBytes);

  for (int start = 1; start <= 2; ++start) {
    start_unit();
    ASSERT_TRUE(readings_pass(2)) << panel_log();
    const int64_t counted = downloaded(key, "paul");
    const int64_t sent = daemon_sent();
    EXPECT_LE(counted, sent + kChatter) << "start " << start;
    EXPECT_GE(counted, sent - kChatter) << "start " << start << panel_log();
    std::printf("cisco, panel started again (%d): ocserv sent %lld B, the panel counts %lld B\n",
                start, static_cast<long long>(sent), static_cast<long long>(counted));
  }
}

// A session that logs out between two readings is counted to ocserv's own final figure, once:
// the panel started again afterwards adds nothing.
TEST_F(CiscoClients, ASessionThatLogsOutBetweenTwoReadingsIsCountedToItsEnd) {
  add_user("erin");
  if (HasFatalFailure()) return;
  ApiKey key(*browser_, port_);
  // A reading every 10 s: the downloads and the log-out fall between two of them.
  tick_seconds_ = "10";
  start_unit();
  ASSERT_TRUE(connect("erin", kPassword)) << client_log() << units();
  TrafficSource source;
  ASSERT_TRUE(readings_pass(1));
  ASSERT_FALSE(connections("erin").value("connections", pyjson::Json::array()).empty());
  ASSERT_TRUE(readings_pass(1));
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(fetch_from_client(*net_, kServerTunnel, source.port()), kDownloadBytes);
  // ocserv's own figure just before the log-out, which adds a few packets.
  const int64_t sent = daemon_sent();
  disconnect();
  ASSERT_TRUE(readings_pass(2)) << panel_log();
  const int64_t counted = downloaded(key, "erin");
  std::printf("cisco, log-out between two readings: ocserv sent %lld B, the panel counts %lld B\n",
              static_cast<long long>(sent), static_cast<long long>(counted));
  EXPECT_GE(counted, sent - 64 * 1024) << panel_log() << units();
  EXPECT_LE(counted, sent + 64 * 1024);
  EXPECT_TRUE(std::filesystem::is_empty(root_.path("/var/lib/tarvo/session-ends")));

  start_unit();
  ASSERT_TRUE(readings_pass(2)) << panel_log();
  EXPECT_EQ(downloaded(key, "erin"), counted);
}

// A restore stops ocserv too: what moved since the last reading is read before, and kept.
TEST_F(CiscoClients, WhatMovedSinceTheLastReadingOutlivesARestore) {
  add_user("rita");
  if (HasFatalFailure()) return;
  ApiKey key(*browser_, port_);
  ASSERT_TRUE(connect("rita", kPassword)) << client_log() << units();
  TrafficSource source;
  ASSERT_EQ(fetch_from_client(*net_, kServerTunnel, source.port()), kDownloadBytes);
  expect_counted(*this, key, "rita", "cisco");
  const int64_t backed_up = downloaded(key, "rita");
  // The panel started again with a tick of an hour: after its first reading nothing reads the
  // sessions until the restore, and the client downloads as much again.
  std::string archive;
  back_up_and_restart_with_a_slow_tick(archive);
  if (HasFatalFailure()) return;
  ASSERT_EQ(fetch_from_client(*net_, kServerTunnel, source.port()), kDownloadBytes);
  const int64_t sent = daemon_sent();
  EXPECT_LT(downloaded(key, "rita"), backed_up + kDownloadBytes);

  restore(archive, true);
  if (HasFatalFailure()) return;
  const int64_t counted = downloaded(key, "rita");
  EXPECT_GE(counted, backed_up + kDownloadBytes) << panel_log();
  EXPECT_LE(counted, sent + kChatter);
  std::printf("cisco, restore: ocserv sent %lld B, the panel counts %lld B (the backup %lld B)\n",
              static_cast<long long>(sent), static_cast<long long>(counted),
              static_cast<long long>(backed_up));
}

}  // namespace
}  // namespace cisco_clients_rc
}  // namespace tarvo::testing
