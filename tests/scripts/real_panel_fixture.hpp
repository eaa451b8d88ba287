#pragma once
// The panel as ./scripts/install sets it up on a VPN server, with the real daemons: the test's
// own network and mount namespaces (support/vpn_namespaces.hpp) hold the install under the test
// root, the daemons that the units' stand-in systemctl (units/systemctl) starts as their units
// would, and the panel started from the unit's ExecStart; the clients run in the client's
// namespace. apt-get, iptables, sysctl and netfilter-persistent are recording stand-ins.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "base/regex.hpp"
#include "base/timeutil.hpp"
#include "protocols/l2tp_cisco/cisco_sessions.hpp"
#include "protocols/wireguard/wg1/sessions.hpp"
#include "support/panel_client.hpp"
#include "support/panel_program.hpp"
#include "support/path_first.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"
#include "support/vpn_namespaces.hpp"

namespace tarvo::testing {

inline const std::string kRealUnits = std::string(TARVO_SOURCE_DIR) + "/tests/scripts/units";
inline constexpr const char* kAdminPassword = "real pass";
// The Cisco server's own address in its tunnel, as the install sets ocserv up.
inline constexpr const char* kCiscoServerTunnel = "10.10.20.1";

class RealPanelTest : public TempRootTest {
 public:
  std::string panel_log() const { return root_.read("/root/panel.log"); }
  pyjson::Json api(const std::string& method, const std::string& path,
                   const std::string& body = "") {
    return browser_->json_of(
        browser_->send(method, path, body, body.empty() ? "" : "application/json"));
  }
  // A backup as the backup page takes it: the archive's bytes ("" with a failure).
  std::string take_backup() {
    if (api("POST", "/api/v1/tools/start_backup", "{}")["success"] != true) {
      ADD_FAILURE() << "the backup did not start";
      return "";
    }
    pyjson::Json status;
    if (!poll_until(
            [&] {
              status = api("GET", "/api/v1/tools/backup_status");
              return status["completed"] == true || !status["error"].is_null();
            },
            std::chrono::seconds(120)) ||
        !status["download_token"].is_string()) {
      ADD_FAILURE() << status.dump();
      return "";
    }
    httpclient::Response archive =
        browser_->send("GET", "/download_temp/" + status["download_token"].get<std::string>());
    if (archive.status != 200) ADD_FAILURE() << archive.status << archive.body.substr(0, 200);
    return archive.status == 200 ? archive.body : "";
  }
  // A backup taken into `archive`, then the panel started again with a tick of an hour: after its
  // first reading nothing reads the sessions until a restore reads them before it stops them.
  void back_up_and_restart_with_a_slow_tick(std::string& archive) {
    archive = take_backup();
    ASSERT_FALSE(archive.empty());
    tick_seconds_ = "3600";
    // The first reading may be stored before the program is seen listening: it is looked for
    // from what was stored before the start.
    panel_->stop();
    const double before = last_reading();
    start_unit();
    ASSERT_TRUE(poll_until([&] { return last_reading() > before; }, std::chrono::seconds(60),
                           std::chrono::milliseconds(100)))
        << panel_log();
  }
  // The archive restored as the restore page does it, to its end without an error.
  void restore(const std::string& archive, bool replace_existing) {
    start_restore(archive, replace_existing);
    if (HasFatalFailure()) return;
    finish_restore();
  }
  // The restore of the archive started as the restore page starts it; it runs on meanwhile.
  void start_restore(const std::string& archive, bool replace_existing) {
    const std::string boundary = "real-clients-restore";
    httpclient::Response check =
        browser_->send("POST", "/restore_check",
                       "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"backup_file\"; "
                           "filename=\"b.tar.gz\"\r\n\r\n" +
                           archive + "\r\n--" + boundary + "--\r\n",
                       "multipart/form-data; boundary=" + boundary);
    pyjson::Json checked = browser_->json_of(check);
    ASSERT_TRUE(checked["token"].is_string()) << check.status << " " << check.body;
    pyjson::Json started =
        api("POST", "/restore_execute",
            pyjson::dumps({{"token", checked["token"]}, {"replace_existing", replace_existing}}));
    ASSERT_EQ(started["success"], true) << started.dump();
  }
  // Waits for the started restore to end, without an error.
  void finish_restore() {
    pyjson::Json status;
    ASSERT_TRUE(poll_until(
        [&] {
          status = api("GET", "/api/v1/tools/restore_status");
          return status["running"] == false &&
                 (status["completed"] == true || !status["error"].is_null());
        },
        std::chrono::seconds(180)))
        << status.dump();
    ASSERT_TRUE(status["error"].is_null()) << status.dump() << panel_log();
  }
  // The start of the panel's last stored traffic reading (0 before the first).
  double last_reading() const {
    if (!root_.exists("/root/instance/traffic_reading.json")) return 0;
    try {
      return pyjson::loads(root_.read("/root/instance/traffic_reading.json"))
          .value("last_reading", 0.0);
    } catch (const std::exception&) {
      return 0;  // read while being replaced
    }
  }
  // Whether the panel stores `count` more traffic readings within the limit.
  bool readings_pass(int count, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    double seen = last_reading();
    return poll_until(
        [&] {
          if (double now = last_reading(); now > seen) {
            seen = now;
            --count;
          }
          return count <= 0;
        },
        limit, std::chrono::milliseconds(100));
  }
  // The user's OpenVPN profile as the panel gives it now, saved at /client/<user>.ovpn: its
  // path, or "" (with a failure) when the panel does not give it.
  std::string save_openvpn_profile(const std::string& user) {
    httpclient::Response file = browser_->send("GET", "/download_ovpn/" + user);
    if (file.status != 200) {
      ADD_FAILURE() << "profile of " << user << ": " << file.status << " " << file.body;
      return "";
    }
    root_.write("/client/" + user + ".ovpn", file.body);
    return root_.path("/client/" + user + ".ovpn");
  }
  // The user's OpenVPN client (`openvpn_client_`) up from the profile the panel gives, logging
  // to /client/<user>-openvpn.log.
  void connect_openvpn(const std::string& user) {
    const std::string profile = save_openvpn_profile(user);
    ASSERT_FALSE(profile.empty());
    const std::string log = root_.path("/client/" + user + "-openvpn.log");
    openvpn_client_ = net_->start_in_client({"openvpn", "--config", profile}, log);
    ASSERT_TRUE(poll_until(
        [&] {
          return read_whole_file(log).find("Initialization Sequence Completed") !=
                 std::string::npos;
        },
        std::chrono::seconds(60)))
        << read_whole_file(log) << units();
  }
  // Whether a client process of the client's namespace ends by itself within the limit (its exit
  // reaped); one that does not is ended.
  static bool ends_by_itself(pid_t pid, std::chrono::seconds limit) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const bool ended = poll_until(
        [&] {
          while (::waitpid(-1, nullptr, WNOHANG) > 0) {
          }
          return !std::filesystem::exists(dir);
        },
        limit);
    if (!ended) VpnNamespaces::end(pid);
    return ended;
  }
  // Waits for the ocserv of an install with --cisco to answer occtl, the Cisco reader's held
  // listing of an earlier case forgotten.
  void wait_for_ocserv() {
    l2tp_cisco::reset_cisco_sessions_cache();
    ASSERT_TRUE(poll_until(
        [&] {
          return proc::run({"occtl", "show", "status"}).ok();
        },
        std::chrono::seconds(60)))
        << units();
  }

  // openconnect logged in as the user with that password (the panel installed with --cisco);
  // whether its tunnel came up. It logs to cisco_log() and writes its tunnel's address to
  // cisco_up_file_.
  bool connect_cisco(const std::string& user, const std::string& password,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
    disconnect_cisco();
    const std::string cert = root_.path("/etc/ocserv/ssl/server-cert.pem");
    proc::Result pin =
        proc::run({"bash", "-c",
                   "openssl x509 -in \"$1\" -noout -pubkey | openssl pkey -pubin -outform der | "
                   "openssl dgst -sha256 -binary | base64",
                   "bash", cert});
    if (!pin.ok()) {
      ADD_FAILURE() << pin.err;
      return false;
    }
    cisco_up_file_ = root_.path("/client/up-" + std::to_string(++cisco_runs_));
    cisco_log_ = root_.path("/client/openconnect-" + std::to_string(cisco_runs_) + ".log");
    // openconnect is the process started (its password on standard input from a here-string, not
    // a pipe, which would leave it a child of the shell): the signal of disconnect_cisco() is its
    // own, and it logs its session off.
    cisco_client_ = net_->start_in_client(
        {"bash", "-c",
         "exec openconnect --protocol=anyconnect -u \"$1\" "
         "--passwd-on-stdin --non-inter --servercert \"pin-sha256:$2\" --script \"$3\" "
         "--reconnect-timeout 5 \"$4:4443\" <<<\"$OC_PASSWORD\"",
         "bash", user, pin.out.substr(0, pin.out.find('\n')), kRealUnits + "/openconnect-tun",
         kServerAddress},
        cisco_log_,
        {{"OC_PASSWORD", password}, {"OC_ROUTE", "10.10.20.0/24"}, {"OC_UP_FILE", cisco_up_file_}});
    // openconnect gives up at once (--non-inter) when its log-in is refused.
    bool up = false;
    poll_until(
        [&] {
          up = !read_whole_file(cisco_up_file_).empty();
          return up || !std::filesystem::exists("/proc/" + std::to_string(cisco_client_));
        },
        limit);
    if (!up) disconnect_cisco();
    return up;
  }
  void disconnect_cisco() {
    VpnNamespaces::end(cisco_client_);
    cisco_client_ = -1;
  }
  std::string cisco_log() const { return read_whole_file(cisco_log_); }

  // A wg1 client file (fetched from `download_url`) brought up by wg-quick in the client's
  // namespace beside the other protocols' clients: only `server_tunnel` (wg1's own address) goes
  // through it, so that their packets do not. TearDown() takes it down again.
  void up_wireguard_beside(const std::string& download_url, const std::string& server_tunnel) {
    httpclient::Request request;
    request.url = download_url;
    httpclient::Client client;
    httpclient::Response r = client.send(request);
    ASSERT_EQ(r.status, 200) << download_url << ": " << r.body;
    std::string conf = regex::Regex(R"re(AllowedIPs\s*=[^\n]*)re").sub(r.body, [&](const auto&) {
      return "AllowedIPs = " + server_tunnel + "/32";
    });
    root_.write(kWgBesideConf, conf, 0600);
    wg_beside_up_ = true;
    proc::Result up =
        net_->in_client({"wg-quick", "up", root_.path(kWgBesideConf)}, 60, wg_client_env());
    ASSERT_TRUE(up.ok()) << up.out << up.err << conf;
  }
  static std::map<std::string, std::string> wg_client_env() {
    return {{"PATH", kRealUnits + "/wg:" + std::string(std::getenv("PATH"))}};
  }

  // The live sessions that the panel lists for a user.
  pyjson::Json connections(const std::string& user) {
    return api("GET", "/get_user_connections/" + user);
  }

 protected:
  // Skips the test when the machine cannot run it; else installs the panel with the protocols'
  // flags (OpenVPN is always set up) and starts it.
  void start_panel(const std::vector<std::string>& flags, const std::vector<std::string>& tools,
                   const std::vector<std::string>& etc_dirs) {
    std::vector<std::string> needed = tools;
    needed.insert(needed.end(), {"openvpn", "openssl", "bash"});
    if (std::string why = VpnNamespaces::skip_reason(needed); !why.empty()) GTEST_SKIP() << why;
    ::chmod(root_.dir().c_str(), 0755);  // ocserv's workers and openvpn run as nobody
    std::vector<std::string> dirs = etc_dirs;
    dirs.push_back("openvpn");
    try {
      net_.emplace(root_, dirs);
    } catch (const std::exception& e) {
      GTEST_SKIP() << "cannot lay out the test's own network: " << e.what();
    }
    standins_.install({"apt-get", "iptables", "ip6tables", "netfilter-persistent", "sysctl", "ufw",
                       "iptables-save", "iptables-restore"});
    units_path_.emplace(kRealUnits);
    units_dir_ = root_.path("/units");
    std::filesystem::create_directories(units_dir_);
    ::setenv("TARVO_UNITS_DIR", units_dir_.c_str(), 1);
    port_ = 8090;

    std::vector<std::string> argv{"bash", std::string(TARVO_SOURCE_DIR) + "/scripts/install"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    proc::Result installed = proc::run(argv, {.env = {{"TARVO_ROOT", root_.dir()},
                                                      {"TARVO_PROGRAM_DIR", program_dir()},
                                                      {"PANEL_PORT", std::to_string(port_)},
                                                      {"ADMIN_PASSWORD", kAdminPassword}},
                                              .timeout = 600});
    ASSERT_TRUE(installed.ok()) << installed.out << installed.err << units();
    install_out_ = installed.out + installed.err;
    start_unit();
    if (HasFatalFailure()) return;
    browser_.emplace(port_);
    ASSERT_TRUE(browser_->sign_in("admin", kAdminPassword));
  }

  void TearDown() override {
    if (openvpn_client_ > 0) VpnNamespaces::end(openvpn_client_);
    if (cisco_client_ > 0) disconnect_cisco();
    l2tp_cisco::reset_cisco_sessions_cache();
    if (wg_beside_up_ && net_)
      net_->in_client({"wg-quick", "down", root_.path(kWgBesideConf)}, 60, wg_client_env());
    if (panel_) {
      panel_->stop();
      EXPECT_THAT(panel_->err(), ::testing::Not(::testing::HasSubstr("Sanitizer")))
          << panel_->logs();
    }
    net_.reset();
    ::unsetenv("TARVO_UNITS_DIR");
    // A failed test's root is kept for a look where TARVO_KEEP_FAILED_ROOT names a folder.
    if (const char* keep = std::getenv("TARVO_KEEP_FAILED_ROOT"); keep && HasFailure()) {
      proc::run({"cp", "-a", root_.dir(), keep});
    }
  }

  static std::string program_dir() {
    return std::filesystem::path(TARVOCORE_PROGRAM).parent_path().string();
  }

  // The unit's program started by hand with the unit's environment, as the service manager would.
  void start_unit() {
    std::map<std::string, std::string> env;
    std::string program;
    std::istringstream in(root_.read("/etc/systemd/system/tarvocore.service"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Environment=")) {
        std::string assignment = line.substr(12);
        env[assignment.substr(0, assignment.find('='))] =
            assignment.substr(assignment.find('=') + 1);
      } else if (line.starts_with("ExecStart=")) {
        program = line.substr(10, line.find(' ') - 10);
      }
    }
    ASSERT_FALSE(program.empty()) << "the unit has no ExecStart";
    env["TARVO_INSTALL_FILE"] = loopback_install_file(root_, root_.path(program));
    // The panel reads sessions and traffic every 2 s instead of 12: what the tests wait for
    // after a connection or a download is one such reading.
    env["PANEL_TRAFFIC_TICK_SECONDS"] = tick_seconds_;
    if (panel_) panel_->stop();
    panel_ = std::make_unique<PanelProgram>(root_, port_, "panel" + std::to_string(++starts_), env,
                                            std::vector<std::string>{}, root_.path(program));
    ASSERT_TRUE(panel_->wait_serving(port_)) << panel_->logs();
  }

  // The panel installed with WireGuard (and the protocols of `more_flags`, which use the tools
  // and /etc folders given beside) and started, once wg1 is up: `server_tunnel` is the server's
  // own address in the tunnel. Skips the test when the machine cannot run it.
  void start_wireguard_panel(std::string& server_tunnel,
                             const std::vector<std::string>& more_flags = {},
                             const std::vector<std::string>& more_tools = {},
                             const std::vector<std::string>& more_dirs = {}) {
    std::vector<std::string> flags = {"--wireguard"}, tools = {"wg", "wg-quick", "wireguard-go"},
                             dirs = {"wireguard"};
    flags.insert(flags.end(), more_flags.begin(), more_flags.end());
    tools.insert(tools.end(), more_tools.begin(), more_tools.end());
    dirs.insert(dirs.end(), more_dirs.begin(), more_dirs.end());
    start_panel(flags, tools, dirs);
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    timeutil::set_process_timezone();
    wireguard::reset_wg1_sessions();
    ASSERT_TRUE(poll_until(
        [&] {
          return proc::run({"wg", "show", "wg1"}).ok();
        },
        std::chrono::seconds(60)))
        << units();
    const std::string server_conf = root_.read("/etc/wireguard/wg1.conf");
    auto address = regex::Regex(R"re(Address\s*=\s*([0-9.]+))re").search(server_conf);
    ASSERT_TRUE(address) << server_conf;
    server_tunnel = std::string(address->group(1));
  }

  // The unit stand-in's calls and the daemons' output, for failure messages.
  std::string units() const {
    std::string out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(units_dir_, ec)) {
      if (entry.path().extension() == ".pid") continue;
      out += "\n== " + entry.path().filename().string() + "\n" +
             read_whole_file(entry.path().string());
    }
    return out;
  }
  Standins standins_;
  std::optional<PathFirst> units_path_;
  std::optional<VpnNamespaces> net_;
  std::optional<PanelClient> browser_;
  std::unique_ptr<PanelProgram> panel_;
  std::string units_dir_, install_out_;
  int port_ = 0;
  int starts_ = 0;
  pid_t openvpn_client_ = -1;  // the client of connect_openvpn()
  // The file of up_wireguard_beside(), while it is up.
  static constexpr const char* kWgBesideConf = "/client/wgb.conf";
  bool wg_beside_up_ = false;
  // The client of connect_cisco(), its log and the file its tunnel's address goes to.
  pid_t cisco_client_ = -1;
  std::string cisco_log_, cisco_up_file_;
  int cisco_runs_ = 0;
  // The panel's traffic tick at its next start.
  std::string tick_seconds_ = "2";
};

}  // namespace tarvo::testing
