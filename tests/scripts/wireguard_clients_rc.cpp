// WireGuard end to end with wg-quick and wireguard-go on both ends: the panel installed by
// scripts/install --wireguard, its user's client file, downloaded as the API lists it, brought
// up by a real wg-quick in the client's namespace.
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "base/regex.hpp"
#include "base/timeutil.hpp"
#include "http/urlcode.hpp"
#include "protocols/wireguard/wg1/sessions.hpp"
#include "real_panel_fixture.hpp"
#include "real_traffic.hpp"
#include "support/session_records.hpp"

namespace tarvo::testing {
namespace wireguard_clients_rc {
namespace {

using namespace std::chrono_literals;

class WireguardClients : public RealPanelTest {
 protected:
  void SetUp() override {
    start_wireguard_panel(server_tunnel_);
    if (IsSkipped() || HasFatalFailure()) return;
  }
  void TearDown() override {
    down();
    RealPanelTest::TearDown();
    wireguard::reset_wg1_sessions();
  }

  // The user's client download as the API lists it (an empty body, with a failure, when there
  // is none).
  httpclient::Response download(ApiKey& key, const std::string& user) {
    pyjson::Json files = key.send("GET", "/api/v1/users/" + user + "/wg1_files");
    if (!files["servers"].is_array() || files["servers"].empty()) {
      ADD_FAILURE() << files.dump();
      return {};
    }
    httpclient::Request request;
    request.url = files["servers"][0]["download_url"].get<std::string>();
    httpclient::Client client;
    httpclient::Response r = client.send(request);
    if (r.status != 200) ADD_FAILURE() << request.url << ": " << r.status << " " << r.body;
    return r;
  }
  std::string client_file(ApiKey& key, const std::string& user) {
    httpclient::Response r = download(key, user);
    return r.status == 200 ? r.body : "";
  }
  // wg-quick up of the file in the client's namespace, saved at `path` (a system path under the
  // root; its name before ".conf" is the interface's).
  proc::Result up(const std::string& conf, const std::string& path = "/client/wgc.conf") {
    root_.write(path, conf, 0600);
    up_path_ = path;
    return net_->in_client({"wg-quick", "up", root_.path(path)}, 60, client_env());
  }
  void down() {
    if (up_path_.empty() || !net_) return;
    net_->in_client({"wg-quick", "down", root_.path(up_path_)}, 60, client_env());
    up_path_.clear();
  }
  static std::map<std::string, std::string> client_env() {
    return {{"PATH", kRealUnits + "/wg:" + std::string(std::getenv("PATH"))}};
  }
  bool answers() { return net_->ping_from_client(server_tunnel_); }

  // What wg1 sent its one peer so far, as it counts it itself (the user's download).
  static int64_t daemon_sent() {
    proc::Result shown = proc::run({"wg", "show", "wg1", "transfer"});
    std::istringstream in(shown.out);
    std::string key;
    int64_t received = -1, sent = -1;
    in >> key >> received >> sent;
    if (!shown.ok() || sent < 0) ADD_FAILURE() << shown.out << shown.err;
    return sent;
  }
  int64_t downloaded(ApiKey& key, const std::string& user) {
    return key.send("GET", "/api/v1/users/" + user).value("download_bytes", int64_t{-1});
  }
  // A user of wg1 alone, up and read once by the panel (a peer's first reading is its baseline):
  // the user's client file is brought up and kept pinging until the panel counts it active.
  void up_and_read(ApiKey& key, const std::string& user) {
    pyjson::Json made =
        key.post("/api/v1/users",
                 R"({"username": ")" + user + R"(", "enable_wg1": true, "enable_openvpn": false})");
    ASSERT_EQ(made["success"], true) << made.dump();
    const std::string conf = client_file(key, user);
    ASSERT_FALSE(conf.empty());
    proc::Result brought = up(conf);
    ASSERT_TRUE(brought.ok()) << brought.out << brought.err;
    ASSERT_TRUE(poll_until(
        [&] {
          answers();
          for (const auto& row : api("GET", "/get_online_status")) {
            if (row.value("username", "") == user) return row.value("active", int64_t{0}) >= 1;
          }
          return false;
        },
        60s, 1s));
  }

  std::string server_tunnel_;
  std::string up_path_;  // the file brought up last, "" when it is down
};

// What a session says besides the downloads between two readings: keep-alives, the pings.
constexpr int64_t kChatter = 16 * 1024;

TEST_F(WireguardClients, AUserConnectsIsReadAndCountedAndIsDroppedAndLetBackAndRemoved) {
  ApiKey key(*browser_, port_);
  pyjson::Json made = key.post(
      "/api/v1/users", R"({"username": "erin", "enable_wg1": true, "enable_openvpn": false})");
  ASSERT_EQ(made["success"], true) << made.dump();
  const std::string conf = client_file(key, "erin");
  ASSERT_FALSE(conf.empty());
  proc::Result brought = up(conf);
  ASSERT_TRUE(brought.ok()) << brought.out << brought.err;
  ASSERT_TRUE(poll_until([&] { return answers(); }, 30s))
      << conf << proc::run({"wg", "show", "wg1"}).out << units();

  // The panel's reader of wg1 gives the peer with its tunnel address.
  std::vector<pyjson::Json> sessions;
  ASSERT_TRUE(poll_until(
      [&] {
        sessions =
            records_of(wireguard::get_local_wg1_peer_sessions(), wireguard::wg1_session_record);
        return sessions.size() == 1;
      },
      30s));
  EXPECT_EQ(sessions[0]["username"], "erin") << pyjson::dumps(sessions[0]);
  auto address = regex::Regex(R"re(Address\s*=\s*([0-9.]+))re").search(conf);
  ASSERT_TRUE(address);
  EXPECT_EQ(sessions[0]["v_ip"], std::string(address->group(1)) + "/32")
      << pyjson::dumps(sessions[0]);

  // A peer's counters run on across its connections: its first reading is its baseline, so the
  // download is made after the panel has read the peer once. The panel counts a peer active when
  // its counters moved since its last reading: the client keeps pinging meanwhile, as a user's
  // traffic would, so the reading after the baseline finds it moving without waiting for the
  // client's keep-alive.
  ASSERT_TRUE(poll_until(
      [&] {
        answers();
        for (const auto& row : api("GET", "/get_online_status")) {
          if (row.value("username", "") == "erin") return row.value("active", int64_t{0}) >= 1;
        }
        return false;
      },
      60s, 1s));
  TrafficSource source;
  ASSERT_EQ(fetch_from_client(*net_, server_tunnel_, source.port()), kDownloadBytes);
  expect_counted(*this, key, "erin", "wg1");

  // Disabled: the peer leaves wg1, so the tunnel goes dead; enabled, it answers again.
  pyjson::Json off = key.post("/api/v1/users/erin/toggle", "{}");
  ASSERT_EQ(off["is_active"], false) << off.dump();
  EXPECT_TRUE(poll_until([&] { return !answers(); }, 60s)) << proc::run({"wg", "show", "wg1"}).out;
  pyjson::Json on = key.post("/api/v1/users/erin/toggle", "{}");
  ASSERT_EQ(on["is_active"], true) << on.dump();
  EXPECT_TRUE(poll_until([&] { return answers(); }, 60s)) << proc::run({"wg", "show", "wg1"}).out;

  // Deleted: the peer is gone for good.
  pyjson::Json gone = key.send("DELETE", "/api/v1/users/erin");
  ASSERT_EQ(gone["success"], true) << gone.dump();
  EXPECT_TRUE(poll_until([&] { return !answers(); }, 60s)) << proc::run({"wg", "show", "wg1"}).out;
}

// A browser saves a download under its filename* (RFC 6266), other clients under its filename:
// the file saved under either name is brought up by wg-quick as it is, and answers through the
// tunnel.
TEST_F(WireguardClients, ADownloadSavedUnderEitherOfItsNamesIsBroughtUpByWgQuick) {
  ApiKey key(*browser_, port_);
  pyjson::Json made = key.post(
      "/api/v1/users", R"({"username": "wendy", "enable_wg1": true, "enable_openvpn": false})");
  ASSERT_EQ(made["success"], true) << made.dump();
  httpclient::Response got = download(key, "wendy");
  ASSERT_EQ(got.status, 200);
  const std::string disposition = got.headers.get("Content-Disposition").value_or("");
  const http::HeaderValue parsed = http::parse_header_value(disposition);
  const std::string* plain = parsed.param("filename");
  const std::string* extended = parsed.param("filename*");
  ASSERT_TRUE(plain && extended) << disposition;
  ASSERT_TRUE(extended->starts_with("UTF-8''")) << disposition;
  const std::string decoded = http::url_unquote(extended->substr(7));

  for (const auto& [folder, name] : {std::pair{"plain", *plain}, std::pair{"extended", decoded}}) {
    SCOPED_TRACE(std::string(folder) + ": " + name);
    ASSERT_EQ(name.find('/'), std::string::npos);
    ASSERT_TRUE(name.ends_with(".conf"));
    const std::string interface = name.substr(0, name.size() - 5);
    proc::Result brought = up(got.body, "/client/" + std::string(folder) + "/" + name);
    ASSERT_TRUE(brought.ok()) << disposition << "\n" << brought.out << brought.err;
    EXPECT_TRUE(poll_until([&] { return answers(); }, 30s))
        << proc::run({"wg", "show", "wg1"}).out << units();
    proc::Result shown = net_->in_client({"wg", "show", interface, "latest-handshakes"});
    EXPECT_TRUE(shown.ok()) << shown.err;
    EXPECT_THAT(shown.out, ::testing::Not(::testing::EndsWith("\t0\n"))) << shown.out;
    down();
    // The interface is gone before the same name is brought up again.
    EXPECT_TRUE(poll_until(
        [&] {
          return !net_->in_client({"ip", "link", "show", "dev", interface}).ok();
        },
        30s));
  }
}

// The panel stopped and started again: what the peer moved while it was down is counted once.
// A peer's counters run on from before its first reading, so the panel's figure is the
// server's less what the server had counted at the panel's first reading of the peer.
TEST_F(WireguardClients, WhatAPeerMovesWhileThePanelIsDownIsCountedOnce) {
  ApiKey key(*browser_, port_);
  up_and_read(key, "paul");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(readings_pass(1));
  const int64_t counted_before = downloaded(key, "paul");
  const int64_t before_panel = daemon_sent() - counted_before;

  panel_->stop();
  TrafficSource source;
  ASSERT_EQ(fetch_from_client(*net_, server_tunnel_, source.port()), kDownloadBytes);
  for (int start = 1; start <= 2; ++start) {
    start_unit();
    ASSERT_TRUE(readings_pass(2)) << panel_log();
    const int64_t counted = downloaded(key, "paul");
    const int64_t sent = daemon_sent();
    EXPECT_GE(counted, counted_before + kDownloadBytes) << "start " << start << panel_log();
    EXPECT_LE(counted, sent - before_panel + kChatter) << "start " << start;
    EXPECT_GE(counted, sent - before_panel - kChatter) << "start " << start;
    std::printf(
        "wireguard, panel started again (%d): wg1 sent %lld B since the panel's first reading, the "
        "panel counts %lld B\n",
        start, static_cast<long long>(sent - before_panel), static_cast<long long>(counted));
  }
}

// A restore stops wg-quick@wg1 too: what moved since the last reading is read before, and kept.
TEST_F(WireguardClients, WhatMovedSinceTheLastReadingOutlivesARestore) {
  ApiKey key(*browser_, port_);
  up_and_read(key, "rita");
  if (HasFatalFailure()) return;
  TrafficSource source;
  ASSERT_EQ(fetch_from_client(*net_, server_tunnel_, source.port()), kDownloadBytes);
  expect_counted(*this, key, "rita", "wg1");
  const int64_t backed_up = downloaded(key, "rita");
  // The panel started again with a tick of an hour: after its first reading nothing reads the
  // sessions until the restore, and the client downloads as much again.
  std::string archive;
  back_up_and_restart_with_a_slow_tick(archive);
  if (HasFatalFailure()) return;
  const int64_t before_panel = daemon_sent() - downloaded(key, "rita");
  ASSERT_EQ(fetch_from_client(*net_, server_tunnel_, source.port()), kDownloadBytes);
  const int64_t sent = daemon_sent() - before_panel;
  EXPECT_LT(downloaded(key, "rita"), backed_up + kDownloadBytes);

  restore(archive, true);
  if (HasFatalFailure()) return;
  const int64_t counted = downloaded(key, "rita");
  EXPECT_GE(counted, backed_up + kDownloadBytes) << panel_log();
  EXPECT_LE(counted, sent + kChatter);
  std::printf(
      "wireguard, restore: wg1 sent %lld B since the panel's first reading, the panel counts %lld "
      "B (the backup %lld B)\n",
      static_cast<long long>(sent), static_cast<long long>(counted),
      static_cast<long long>(backed_up));
}

}  // namespace
}  // namespace wireguard_clients_rc
}  // namespace tarvo::testing
