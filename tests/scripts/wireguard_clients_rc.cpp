// WireGuard end to end with wg-quick and wireguard-go on both ends: the panel installed by
// scripts/install --wireguard, its user's client file, downloaded as the API lists it, brought
// up by a real wg-quick in the client's namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "base/crypto.hpp"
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

// The largest datagram of the tunnel: its MTU and WireGuard's own 32 bytes.
constexpr int64_t kLargestPacket = 1420 + 32;

// A stream to whoever connects, about 3 MB/s, until the connection breaks, stays stuck for 3 s
// (its client gone) or the source goes; each connection is served on its own.
class StreamingSource {
 public:
  StreamingSource() {
    fd_ = listen_on_a_free_port(port_);
    if (port_ == 0) return;
    accepting_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serving_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~StreamingSource() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    for (std::thread& t : serving_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve(int c) {
    timeval wait{.tv_sec = 0, .tv_usec = 100000};
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    const std::string block(30 * 1024, 'x');
    int stuck = 0;
    while (!stop_ && stuck < 30) {
      if (::send(c, block.data(), block.size(), MSG_NOSIGNAL) >= 0) {
        stuck = 0;
        std::this_thread::sleep_for(10ms);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ++stuck;
      } else {
        break;
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  std::vector<std::thread> serving_;  // the accepting thread's alone until it is joined
};

// A peer the panel takes off while its client downloads is counted to the byte, whatever takes it
// off: an edit that switches WireGuard off, the cut at the data limit, the deletion. What the
// client received from a moment the panel had read all of it (the client idle) up to the removal
// is what the user's download and its reseller's gained. Its upload is what wg1 received of the
// client's until the peer went: the client's own counter also holds what it sent after, which
// never arrived.
TEST_F(WireguardClients, APeerTakenOffWhileItsClientDownloadsIsCountedToTheByte) {
  ApiKey key(*browser_, port_);
  pyjson::Json reseller = key.post(
      "/api/v1/sub_admins",
      R"({"username": "reseller", "password": "reseller pass", "allowed_servers": ["main_config_0"]})");
  ASSERT_EQ(reseller["success"], true) << reseller.dump();
  const int64_t reseller_id = reseller["sub_admin"]["id"].get<int64_t>();
  auto reseller_download = [&] {
    const pyjson::Json report = api("GET", "/api/v1/sub-admins/usage_report");
    for (const auto& row : report["rows"])
      if (row.value("username", "") == "reseller") return row.value("download_bytes", int64_t{0});
    return int64_t{0};
  };
  // What the panel's last reading of the peer says wg1 sent it (-1 while there is none).
  auto state_sent = [&](const std::string& peer_key) {
    pyjson::Json state;
    try {
      state = pyjson::loads(root_.read("/root/instance/traffic_state.json"));
    } catch (const std::exception&) {
      return int64_t{-1};  // read while being replaced
    }
    for (const auto& [name, readings] : state.items())
      for (const auto& [state_key, reading] : readings.items())
        if (state_key.ends_with("|wg|" + peer_key)) return reading.value("tx", int64_t{-1});
    return int64_t{-1};
  };
  // The datagrams the client's kernel dropped on their way in (a receive buffer that a loaded
  // machine let fill up): what wg1 sent in them never reached the client's counters.
  auto client_drops = [&] {
    proc::Result snmp = net_->in_client({"cat", "/proc/net/snmp"});
    std::istringstream in(snmp.out);
    int64_t errors = -1;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("Udp: ") || line.find("InErrors") != std::string::npos) continue;
      std::istringstream values(line.substr(5));
      int64_t in_datagrams = 0, no_ports = 0;
      values >> in_datagrams >> no_ports >> errors;
    }
    return errors;
  };
  auto client_received = [&] {
    proc::Result shown = net_->in_client({"wg", "show", "wgc", "transfer"}, 30, client_env());
    std::istringstream in(shown.out);
    std::string peer;
    int64_t received = -1;
    in >> peer >> received;
    return received;
  };
  // The cut: a limit of 24 MB, which the download passes a few readings after it began.
  struct Case {
    const char* user;
    pyjson::Json settings;
    std::function<void()> take_off;
    bool row_stays;
  } cases[] = {
      {"edith", pyjson::Json::object(),
       [&] {
         pyjson::Json off = key.send("PUT", "/api/v1/users/edith", R"({"enable_wg1": false})");
         EXPECT_EQ(off["success"], true) << off.dump();
       },
       true},
      {"cuthbert", {{"data_limit", 24}, {"data_limit_unit", "MB"}}, [] {}, true},
      {"della", pyjson::Json::object(),
       [&] {
         pyjson::Json gone = key.send("DELETE", "/api/v1/users/della");
         EXPECT_EQ(gone["success"], true) << gone.dump();
       },
       false},
  };
  StreamingSource source;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    pyjson::Json made = key.post("/api/v1/users", pyjson::dumps({{"username", c.user},
                                                                 {"enable_wg1", true},
                                                                 {"enable_openvpn", false},
                                                                 {"sub_admin_id", reseller_id}}));
    ASSERT_EQ(made["success"], true) << made.dump();
    // The settings once the creation has set the user up (its key and address given).
    const std::string user_path = std::string("/api/v1/users/") + c.user;
    ASSERT_TRUE(poll_until([&] { return key.send("GET", user_path)["wg1_ip"].is_string(); }, 60s));
    if (!c.settings.empty()) {
      pyjson::Json set = key.send("PUT", user_path, pyjson::dumps(c.settings));
      ASSERT_EQ(set["success"], true) << set.dump();
    }
    const std::string conf = client_file(key, c.user);
    ASSERT_FALSE(conf.empty());
    ASSERT_TRUE(up(conf).ok());
    auto peer = regex::Regex(R"re(PrivateKey\s*=\s*(\S+))re").search(conf);
    ASSERT_TRUE(peer);
    const std::string peer_key = *crypto::wg_public_key(std::string(peer->group(1)));
    ASSERT_TRUE(poll_until([&] { return answers() && state_sent(peer_key) > 0; }, 60s));
    // Idle, and all the client received read by the panel.
    int64_t idle_received = -1, idle_download = -1, idle_reseller = -1;
    const int64_t idle_drops = client_drops();
    ASSERT_TRUE(poll_until(
        [&] {
          const int64_t read = state_sent(peer_key);
          idle_download = downloaded(key, c.user);
          idle_reseller = reseller_download();
          idle_received = client_received();
          return read == idle_received && state_sent(peer_key) == read;
        },
        90s, 1s))
        << "the client received " << idle_received << " B, the panel read " << state_sent(peer_key);

    for (const auto& [name, value] : c.settings.items())
      ASSERT_EQ(key.send("GET", user_path)[name], value) << name;

    // It downloads; once the panel has counted some of it, the peer is taken off.
    const pid_t fetch =
        net_->start_in_client({"bash", "-c", "exec 3<>\"/dev/tcp/$1/$2\" && cat <&3 >/dev/null",
                               "bash", server_tunnel_, std::to_string(source.port())},
                              root_.path("/client/fetch.log"));
    ASSERT_TRUE(
        poll_until([&] { return downloaded(key, c.user) > idle_download + (1 << 20); }, 60s));
    c.take_off();
    EXPECT_TRUE(poll_until([&] { return !answers(); }, 90s))
        << panel_log() << key.send("GET", std::string("/api/v1/users/") + c.user).dump();
    // The record it left is counted by the next reading.
    ASSERT_TRUE(poll_until(
        [&] { return std::filesystem::is_empty(root_.path("/var/lib/tarvo/session-ends")); }, 60s));
    VpnNamespaces::end(fetch);
    const int64_t moved = client_received() - idle_received;
    ASSERT_TRUE(readings_pass(2));
    const int64_t reseller_gained = reseller_download() - idle_reseller;
    const int64_t lost = client_drops() - idle_drops;
    // wg1 counts what it sent; the client what reached it: equal to the byte unless datagrams
    // were dropped on the way in, at most one packet of the tunnel's size each.
    EXPECT_GE(reseller_gained, moved) << panel_log();
    EXPECT_LE(reseller_gained - moved, lost * kLargestPacket) << lost << " datagrams dropped";
    if (c.row_stays) {
      EXPECT_EQ(downloaded(key, c.user) - idle_download, reseller_gained);
    }
    std::printf(
        "wireguard, %s taken off while downloading: the client received %lld B (%lld datagrams "
        "dropped on their way in), the panel counted %lld B\n",
        c.user, static_cast<long long>(moved), static_cast<long long>(lost),
        static_cast<long long>(reseller_gained));
    down();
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
