// A restore's reading of the traffic with the real daemons: one user with an OpenVPN and a
// WireGuard (wg1) client moves traffic that no tick has counted yet, a restore reads it right
// before it stops the services, and in a merge a tick runs while the services are stopping.
// Afterwards the user's counters hold what the daemons counted, the reading once.
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/regex.hpp"
#include "base/timeutil.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "protocols/openvpn/sessions.hpp"
#include "protocols/wireguard/wg1/sessions.hpp"
#include "real_panel_fixture.hpp"
#include "real_traffic.hpp"
#include "support/session_records.hpp"
#include "users/traffic/tick.hpp"

namespace tarvo::testing {
namespace restore_reading_rc {
namespace {

using namespace std::chrono_literals;

// What the two sessions say besides the downloads: keep-alives, handshakes and the pings.
constexpr int64_t kChatter = 2 * 16 * 1024;

// systemctl that holds a stop while <units dir>/hold-stop exists (telling so in stop-held),
// then hands every call to the stand-in of the real units.
std::string holding_systemctl() {
  return "#!/bin/bash\n"
         "if [ \"${1:-}\" = stop ] && [ -e \"$TARVO_UNITS_DIR/hold-stop\" ]; then\n"
         "  : >\"$TARVO_UNITS_DIR/stop-held\"\n"
         "  for _ in $(seq 900); do [ -e \"$TARVO_UNITS_DIR/hold-stop\" ] || break; sleep 0.1; "
         "done\n"
         "fi\n"
         "exec \"" +
         kRealUnits + "/systemctl\" \"$@\"\n";
}

class RestoreReading : public RealPanelTest {
 protected:
  void SetUp() override {
    start_wireguard_panel(wg_server_);
    if (IsSkipped() || HasFatalFailure()) return;
    // The panel started again with the holding systemctl first on its PATH.
    root_.write("/hold/systemctl", holding_systemctl(), 0755);
    hold_path_.emplace(root_.path("/hold"));
    start_unit();
  }
  void TearDown() override {
    RealPanelTest::TearDown();
    wireguard::reset_wg1_sessions();
  }
  void ping_both() {
    net_->ping_from_client("10.8.0.1");
    net_->ping_from_client(wg_server_);
  }

  // What the two daemons sent the user so far, as they count it themselves.
  int64_t daemons_sent() {
    std::vector<pyjson::Json> sessions;
    if (!poll_until(
            [&] {
              openvpn::reset_mgmt_console_state();
              sessions = records_of(
                  openvpn::parse_openvpn_clients(openvpn::get_status_from_management_port(7505),
                                                 7505, timeutil::now()),
                  openvpn::openvpn_client_record);
              return sessions.size() == 1;
            },
            30s)) {
      ADD_FAILURE() << "not one OpenVPN session";
      return -1;
    }
    proc::Result shown = proc::run({"wg", "show", "wg1", "transfer"});
    std::istringstream in(shown.out);
    std::string peer;
    int64_t received = -1, sent = -1;
    in >> peer >> received >> sent;
    if (!shown.ok() || sent < 0) ADD_FAILURE() << shown.out << shown.err;
    return sessions[0]["bytes_sent"].get<int64_t>() + sent;
  }
  int64_t downloaded(ApiKey& key, const std::string& user) {
    return key.send("GET", "/api/v1/users/" + user).value("download_bytes", int64_t{-1});
  }
  bool exists(const std::string& file) const { return root_.exists("/units/" + file); }

  // What one restore of the user's own backup left, against the daemons' figures.
  struct Figures {
    int64_t backed_up = 0;  // the user's download in the backup
    int64_t read = 0;       // what the reading before the stop counted
    int64_t sent = 0;       // what the daemons sent, on the panel's scale
    int64_t counted = 0;    // the user's download after the restore
  };
  // A user with an OpenVPN and a wg1 client, read by the panel and backed up; then traffic that
  // no tick counts (the tick's lock is held here until the restore has begun its reading,
  // which waits for it), and the restore, whose stop is held until a tick has counted what the
  // pings moved since the reading where the restore lets ticks write (a merge).
  Figures restore_with_a_tick_during_its_stop(bool replace_existing) {
    Figures out;
    ApiKey key(*browser_, port_);
    pyjson::Json made =
        key.post("/api/v1/users", R"({"username": "rita", "enable_wg1": true, "max_clients": 2})");
    EXPECT_EQ(made["success"], true) << made.dump();
    connect_openvpn("rita");
    if (HasFailure()) return out;
    up_wireguard_beside(wg1_download_url(key, "rita"), wg_server_);
    if (HasFailure()) return out;
    // Both sessions read by the panel (a peer's first reading is its baseline).
    pyjson::Json listed;
    if (!poll_until(
            [&] {
              ping_both();
              listed = connections("rita");
              int protocols = 0;
              for (const auto& entry : listed.value("connections", pyjson::Json::array())) {
                const std::string protocol = entry.value("protocol", "");
                protocols += protocol == "openvpn" || protocol == "wg1";
              }
              return protocols == 2;
            },
            90s, 1s)) {
      ADD_FAILURE() << listed.dump() << panel_log();
      return out;
    }
    EXPECT_TRUE(readings_pass(2)) << panel_log();
    // The panel's figure against the daemons' once a reading has passed: the peer's baseline.
    const int64_t offset = downloaded(key, "rita") - daemons_sent();

    std::optional<files::Lock> ticks_held;
    EXPECT_TRUE(poll_until(
        [&] {
          ticks_held = files::Lock::try_acquire_private(traffic::TICK_LOCK_FILE);
          return ticks_held.has_value();
        },
        60s, 50ms));
    const std::string archive = take_backup();
    out.backed_up = downloaded(key, "rita");
    TrafficSource source;
    EXPECT_EQ(fetch_from_client(*net_, "10.8.0.1", source.port()), kDownloadBytes);
    EXPECT_EQ(fetch_from_client(*net_, wg_server_, source.port()), kDownloadBytes);
    if (HasFailure() || archive.empty()) return out;

    root_.write("/units/hold-stop", "");
    start_restore(archive, replace_existing);
    if (HasFailure()) return out;
    pyjson::Json status;
    EXPECT_TRUE(poll_until(
        [&] {
          status = api("GET", "/api/v1/tools/restore_status");
          return status.value("current_step", "") == "Stopping services...";
        },
        120s, 50ms))
        << status.dump();
    ticks_held.reset();
    // The reading has run once the stop is asked for.
    EXPECT_TRUE(poll_until([&] { return exists("stop-held"); }, 120s, 50ms)) << panel_log();
    out.read = downloaded(key, "rita") - out.backed_up;
    EXPECT_GE(out.read, 2 * kDownloadBytes) << panel_log();
    if (!replace_existing) {
      EXPECT_TRUE(poll_until(
          [&] {
            ping_both();
            return downloaded(key, "rita") > out.backed_up + out.read;
          },
          60s, 100ms))
          << "no tick counted the pings during the stop" << panel_log();
    }
    out.sent = daemons_sent() + offset;
    std::filesystem::remove(root_.path("/units/hold-stop"));
    finish_restore();
    out.counted = downloaded(key, "rita");
    return out;
  }

  std::string wg_server_;
  std::optional<PathFirst> hold_path_;
};

// Adding what is missing writes over no live user: the counters hold the reading and the tick
// after it, as the daemons counted.
TEST_F(RestoreReading, AMergeRestoreWithATickDuringItsStopCountsTheReadingOnce) {
  Figures f = restore_with_a_tick_during_its_stop(false);
  if (HasFailure()) return;
  EXPECT_LE(f.counted, f.sent + kChatter) << panel_log();
  EXPECT_GE(f.counted, f.sent - kChatter) << panel_log();
  std::printf(
      "merge restore with a tick during its stop: the daemons sent %lld B since the panel's first "
      "reading, the panel counts %lld B (its reading before the stop %lld B)\n",
      static_cast<long long>(f.sent), static_cast<long long>(f.counted),
      static_cast<long long>(f.read));
}

// Replacing the user writes the backup's counters over the live ones: the reading is added to
// them, exactly (only the restore writes meanwhile).
TEST_F(RestoreReading, AReplaceRestoreGivesTheBackupsCountersAndTheReading) {
  Figures f = restore_with_a_tick_during_its_stop(true);
  if (HasFailure()) return;
  EXPECT_EQ(f.counted, f.backed_up + f.read) << panel_log();
  EXPECT_LE(f.counted, f.sent + kChatter);
  EXPECT_GE(f.counted, f.sent - kChatter);
  std::printf(
      "replace restore: the daemons sent %lld B since the panel's first reading, the panel counts "
      "%lld B (the backup %lld B, the reading %lld B)\n",
      static_cast<long long>(f.sent), static_cast<long long>(f.counted),
      static_cast<long long>(f.backed_up), static_cast<long long>(f.read));
}

}  // namespace
}  // namespace restore_reading_rc
}  // namespace tarvo::testing
