// A renewal that resets a user's traffic, with the real daemons and one client of each on the
// user's three protocols at once (OpenVPN, Cisco with openconnect, WireGuard with wg-quick): the
// sessions the renewal ends count nothing after it, and what the sessions move after it is
// counted as the daemons count it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "base/timeutil.hpp"
#include "openvpn_daemon_figures.hpp"
#include "protocols/l2tp_cisco/cisco_sessions.hpp"
#include "protocols/wireguard/wg1/sessions.hpp"
#include "real_panel_fixture.hpp"
#include "real_traffic.hpp"

namespace tarvo::testing {
namespace renewal_traffic_rc {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCiscoPassword = "Cisco-pass1";
// What a session says besides the downloads between two readings: keep-alives and the like.
constexpr int64_t kChatter = 16 * 1024;

class RenewalTraffic : public RealPanelTest {
 protected:
  void SetUp() override {
    start_wireguard_panel(wg_tunnel_, {"--cisco"}, {"ocserv", "occtl", "openconnect"}, {"ocserv"});
    if (IsSkipped() || HasFatalFailure()) return;
    wait_for_ocserv();
  }
  void TearDown() override {
    RealPanelTest::TearDown();
    wireguard::reset_wg1_sessions();
  }
  int64_t downloaded(ApiKey& key, const std::string& user) {
    return key.send("GET", "/api/v1/users/" + user).value("download_bytes", int64_t{-1});
  }
  // What the daemons count they sent the user now, per protocol: OpenVPN's and ocserv's
  // sessions as they list them, wg1's peer as it counts it.
  struct Sent {
    int64_t openvpn = 0, cisco = 0, wireguard = 0;
    int64_t sum() const { return openvpn + cisco + wireguard; }
  };
  Sent daemons_sent() {
    Sent sent;
    for (const pyjson::Json& s : openvpn_.read()) sent.openvpn += s["bytes_sent"].get<int64_t>();
    l2tp_cisco::reset_cisco_sessions_cache();
    for (const pyjson::Json& s : l2tp_cisco::get_local_cisco_sessions())
      sent.cisco += s["bytes_sent"].get<int64_t>();
    proc::Result shown = proc::run({"wg", "show", "wg1", "transfer"});
    std::istringstream in(shown.out);
    std::string peer;
    int64_t received = 0, wg_sent = 0;
    while (in >> peer >> received >> wg_sent) sent.wireguard += wg_sent;
    return sent;
  }

  std::string wg_tunnel_;
  OpenvpnDaemonFigures openvpn_;
};

TEST_F(RenewalTraffic, TheSessionsARenewalEndsCountNothingAfterItsReset) {
  ApiKey key(*browser_, port_);
  pyjson::Json made = key.post("/api/v1/users", pyjson::dumps({{"username", "rena"},
                                                               {"enable_cisco", true},
                                                               {"cisco_password", kCiscoPassword},
                                                               {"enable_wg1", true},
                                                               {"max_clients", 3}}));
  ASSERT_EQ(made["success"], true) << made.dump();
  ASSERT_TRUE(
      poll_until([&] { return key.send("GET", "/api/v1/users/rena")["wg1_ip"].is_string(); }, 60s));
  connect_openvpn("rena");
  ASSERT_TRUE(connect_cisco("rena", kCiscoPassword)) << cisco_log() << units();
  up_wireguard_beside(wg1_download_url(key, "rena"), wg_tunnel_);
  if (HasFatalFailure()) return;
  const std::string tunnels[] = {"10.8.0.1", kCiscoServerTunnel, wg_tunnel_};
  TrafficSource source;
  for (const std::string& tunnel : tunnels) {
    SCOPED_TRACE(tunnel);
    ASSERT_TRUE(poll_until([&] { return net_->ping_from_client(tunnel); }, 30s));
    ASSERT_EQ(fetch_from_client(*net_, tunnel, source.port()), kDownloadBytes);
  }
  ASSERT_TRUE(poll_until([&] { return downloaded(key, "rena") >= 2 * kDownloadBytes; }, 60s))
      << panel_log();

  // The renewal resets the traffic: the sessions end and are made again.
  pyjson::Json renewed =
      api("POST", "/renew_user/rena", R"({"duration_months": 1, "reset_traffic": true})");
  ASSERT_EQ(renewed["success"], true) << renewed.dump();
  ASSERT_TRUE(poll_until(
      [&] { return std::filesystem::is_empty(root_.path("/var/lib/tarvo/session-ends")); }, 60s));
  ASSERT_TRUE(readings_pass(3));
  const int64_t after_reset = downloaded(key, "rena");
  std::printf("renewal: after the reset the panel counts %lld B\n",
              static_cast<long long>(after_reset));
  EXPECT_LE(after_reset, 3 * kChatter) << panel_log();

  // The clients come back; what their new sessions move is counted as the daemons count it.
  VpnNamespaces::end(openvpn_client_);
  connect_openvpn("rena");
  ASSERT_TRUE(connect_cisco("rena", kCiscoPassword)) << cisco_log() << panel_log();
  for (const std::string& tunnel : tunnels) {
    SCOPED_TRACE(tunnel);
    ASSERT_TRUE(poll_until([&] { return net_->ping_from_client(tunnel); }, 60s)) << panel_log();
    ASSERT_EQ(fetch_from_client(*net_, tunnel, source.port()), kDownloadBytes);
  }
  // Counted by the readings that follow (wg1's dump is shared for two seconds).
  const Sent sent = daemons_sent();
  int64_t counted = -1;
  EXPECT_TRUE(poll_until([&] { return (counted = downloaded(key, "rena")) >= sent.sum(); }, 60s))
      << counted << " B counted\n"
      << root_.read("/root/instance/traffic_state.json");
  std::printf(
      "renewal: the daemons sent %lld B since (OpenVPN %lld, Cisco %lld, WireGuard %lld), the "
      "panel counts %lld B\n",
      static_cast<long long>(sent.sum()), static_cast<long long>(sent.openvpn),
      static_cast<long long>(sent.cisco), static_cast<long long>(sent.wireguard),
      static_cast<long long>(counted));
  EXPECT_LE(counted, sent.sum() + kChatter) << panel_log();
}

}  // namespace
}  // namespace renewal_traffic_rc
}  // namespace tarvo::testing
