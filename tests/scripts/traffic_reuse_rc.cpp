// What the panel counts of a user whose session ends while the panel is down and who connects
// again on the same virtual address (the install's OpenVPN server gives a user the address of
// the ended session again), with the real daemon and client.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/tcp.hpp"
#include "base/timeutil.hpp"
#include "openvpn_daemon_figures.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "protocols/openvpn/sessions.hpp"
#include "real_panel_fixture.hpp"
#include "real_traffic.hpp"

namespace tarvo::testing {
namespace traffic_reuse_rc {
namespace {

using namespace std::chrono_literals;

// What a session says besides the downloads between two readings: keep-alives and the like.
constexpr int64_t kChatter = 16 * 1024;

class TrafficReuse : public RealPanelTest {
 protected:
  void SetUp() override { start_panel({}, {"openvpn"}, {}); }

  // A client started from `profile`; true once it finished its start.
  bool connect(const std::string& profile) {
    disconnect();
    root_.write("/client/client.ovpn", profile);
    log_ = root_.path("/client/client-" + std::to_string(++runs_) + ".log");
    client_ =
        net_->start_in_client({"openvpn", "--config", root_.path("/client/client.ovpn")}, log_);
    return poll_until(
        [&] {
          return read_whole_file(log_).find("Initialization Sequence Completed") !=
                 std::string::npos;
        },
        60s);
  }
  void disconnect() {
    VpnNamespaces::end(client_);
    client_ = -1;
  }
  // The server ends the user's sessions, as it does once its keep-alive gives up on a client
  // that went away (minutes later), and frees their addresses.
  void end_on_server(const std::string& user) {
    tcp::Connection console = tcp::Connection::open("127.0.0.1", 7505, 5, 5);
    console.receive(4096);
    console.send_all("kill " + user + "\n");
    EXPECT_THAT(console.receive(4096), ::testing::HasSubstr("SUCCESS"));
  }

  // The server's sessions as its console lists them now, their figures kept.
  std::vector<pyjson::Json> daemon_sessions() { return figures_.read(); }
  // What the server sent (the user's download) and received (the upload) in every session it
  // listed so far, as it counts them itself.
  std::pair<int64_t, int64_t> daemon_totals() const { return figures_.totals(); }
  std::pair<int64_t, int64_t> counted(ApiKey& key, const std::string& user) {
    pyjson::Json row = key.send("GET", "/api/v1/users/" + user);
    return {row.value("download_bytes", int64_t{-1}), row.value("upload_bytes", int64_t{-1})};
  }

  pid_t client_ = -1;
  std::string log_;
  int runs_ = 0;
  OpenvpnDaemonFigures figures_;
};

// The session that ran before the stop and the one begun while the panel was down on its
// address are both counted whole, also when the panel's first readings after its start find the
// server's console taken by another reader and so read nobody.
TEST_F(TrafficReuse, ASessionBegunWhileThePanelWasDownOnTheEndedOnesAddressCountsWhole) {
  ApiKey key(*browser_, port_);
  ASSERT_EQ(key.post("/api/v1/users", R"({"username": "paul"})")["success"], true);
  httpclient::Response file = browser_->send("GET", "/download_ovpn/paul");
  ASSERT_EQ(file.status, 200) << file.body;
  const std::string profile = file.body;
  ASSERT_TRUE(connect(profile)) << read_whole_file(log_) << units();
  TrafficSource source;
  ASSERT_EQ(fetch_from_client(*net_, "10.8.0.1", source.port()), kDownloadBytes);
  expect_counted(*this, key, "paul", "openvpn");

  // The panel stops after a reading; the session ends and the user connects again on the same
  // address, in a later second than the reading (the console gives whole ones), and downloads
  // twice as much while the panel is down.
  ASSERT_TRUE(readings_pass(1));
  panel_->stop();
  const std::vector<pyjson::Json> before = daemon_sessions();
  ASSERT_EQ(before.size(), 1u);
  disconnect();
  end_on_server("paul");
  ASSERT_TRUE(poll_until([&] { return timeutil::now() >= std::floor(last_reading()) + 1; }, 10s));
  ASSERT_TRUE(connect(profile)) << read_whole_file(log_);
  ASSERT_EQ(fetch_from_client(*net_, "10.8.0.1", source.port()), kDownloadBytes);
  ASSERT_EQ(fetch_from_client(*net_, "10.8.0.1", source.port()), kDownloadBytes);
  std::vector<pyjson::Json> after;
  ASSERT_TRUE(poll_until(
      [&] {
        after = daemon_sessions();
        return after.size() == 1 && after[0]["connected_at"] != before[0]["connected_at"];
      },
      60s))
      << pyjson::dumps(pyjson::Json(after));
  ASSERT_EQ(after[0]["v_ip"], before[0]["v_ip"]);

  // Started again while another reader holds the server's console: the panel reads nobody
  // until it lets go.
  std::optional<tcp::Connection> held = tcp::Connection::open("127.0.0.1", 7505, 5, 5);
  held->receive(4096);
  const size_t said = panel_log().size();
  start_unit();
  ASSERT_TRUE(poll_until(
      [&] {
        return panel_log().find("Could not connect to local management port 7505", said) !=
               std::string::npos;
      },
      60s))
      << panel_log().substr(said);
  ASSERT_TRUE(readings_pass(1));
  held.reset();

  ASSERT_TRUE(readings_pass(2)) << panel_log();
  daemon_sessions();
  const auto [sent, received] = daemon_totals();
  const auto [down, up] = counted(key, "paul");
  std::printf(
      "openvpn, a reused address across a stop: the server sent %lld B and received %lld B, the "
      "panel counts %lld B down and %lld B up\n",
      static_cast<long long>(sent), static_cast<long long>(received), static_cast<long long>(down),
      static_cast<long long>(up));
  EXPECT_GE(down, sent - kChatter) << panel_log();
  EXPECT_LE(down, sent + kChatter);
  EXPECT_GE(up, received - kChatter);
  EXPECT_LE(up, received + kChatter);
}

}  // namespace
}  // namespace traffic_reuse_rc
}  // namespace tarvo::testing
