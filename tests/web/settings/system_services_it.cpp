// The main server's statistics, service status and control and the two daemon-file refreshes
// through the web application on loopback: the service table against what is installed under a
// temporary root, the systemctl argv lists (recording stand-in), the refreshes' files, backups
// and replies, and root's crontab kept by a small stand-in in a file. The routes read no rows,
// so SQLite alone serves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/timeutil.hpp"
#include "core/panel_restart.hpp"
#include "protocols/l2tp_cisco/l2tp_ipsec_conf.hpp"
#include "protocols/singbox/logrotate.hpp"
#include "support/eventually.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using pyjson::Json;
using AnyOrder = nlohmann::json;
using Lines = std::vector<std::string>;
using testing::RouteReply;

constexpr const char* kOldIpsec = "config setup\n    uniqueids=no\nconn L2TP-PSK\n    auto=add\n";
constexpr const char* kSingbox = "/usr/local/bin/tarvo-singbox";
constexpr long long kCap = 104857600;

class SystemServicesTest : public testing::UserRouteTest {
 protected:
  void before_start() override {
    // crontab -l prints the kept file (or says there is none), crontab - replaces it.
    const std::string kept = root().path("/var/spool/cron/crontabs/root");
    std::filesystem::create_directories(std::filesystem::path(kept).parent_path());
    std::ofstream script(standins_->bin_dir() + "/crontab");
    script << "#!/bin/bash\nf='" << kept << "'\n"
           << "case \"$1\" in\n"
           << "  -l) if [ -f \"$f\" ]; then cat \"$f\"; else echo 'no crontab for root' >&2; "
              "exit 1; fi ;;\n"
           << "  -) cat > \"$f\" ;;\n  *) exit 2 ;;\nesac\n";
    script.close();
    std::filesystem::permissions(standins_->bin_dir() + "/crontab",
                                 std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    timeutil::advance(10);
    core::wait_for_panel_restarts();
    UserRouteTest::TearDown();
  }
  std::string crontab_path() { return root().path("/var/spool/cron/crontabs/root"); }
  std::string crontab() {
    std::ifstream in(crontab_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void set_crontab(const std::string& text) { std::ofstream(crontab_path()) << text; }
  Lines systemctl() {
    Lines out;
    for (const auto& call : standins_->calls("systemctl")) out.push_back(call.line());
    return out;
  }
  RouteReply post(const std::string& path, const Json& session = admin()) {
    return send("POST", path, session);
  }
  static AnyOrder reply(bool success, const std::string& message) {
    return {{"success", success}, {"message", message}};
  }
};

TEST_P(SystemServicesTest, StatisticsAndGuards) {
  RouteReply stats = send("GET", "/system_stats", admin());
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(stats.json["success"], true);
  for (const char* group : {"cpu", "ram", "swap", "disk"})
    EXPECT_TRUE(stats.json[group].is_object());
  EXPECT_GE(stats.json["cpu"]["cores"].get<int>(), 1);
  RouteReply history = send("GET", "/system_stats_history", admin());
  ASSERT_EQ(history.status, 200);
  for (const char* series : {"cpu", "ram", "swap", "disk"})
    EXPECT_TRUE(history.json[series].is_array());
  EXPECT_EQ(history.json["cpu"].size(), history.json["disk"].size());
  // Only the main admin, and every POST with the CSRF token.
  for (const char* path : {"/system_stats", "/system_stats_history", "/service_status"}) {
    RouteReply refused = send("GET", path, seller(sub_admin()));
    EXPECT_EQ(refused.status, 302) << path;
    EXPECT_EQ(refused.location, "/login") << path;
  }
  RouteReply no_token = send("POST", "/service_control/openvpn/restart", admin(), "", "", false);
  EXPECT_EQ(no_token.status, 302);
  EXPECT_EQ(no_token.location, "/");
  EXPECT_EQ(post("/update_l2tp_config", Json::object()).status, 302);
  EXPECT_TRUE(systemctl().empty());
}

TEST_P(SystemServicesTest, StatusRowsFollowWhatIsInstalled) {
  standins_->reply("systemctl", {.status = 3, .out = "inactive\n"});
  standins_->reply_to("systemctl", {"is-active", "tarvocore.service"}, {.out = "active\n"});
  RouteReply bare = send("GET", "/service_status", admin());
  EXPECT_EQ(bare.json, AnyOrder({{"success", true},
                                 {"statuses", {{"openvpn", "inactive"}, {"panel", "active"}}},
                                 {"updates_available", AnyOrder::object()}}));
  EXPECT_EQ(systemctl(), (Lines{"systemctl is-active openvpn-server@server.service",
                                "systemctl is-active tarvocore.service"}));

  // wg1_base.conf alone stands for WireGuard; an old ipsec.conf without xl2tpd offers nothing.
  root().write("/etc/wireguard/wg1_base.conf", "[Interface]\n");
  root().write(l2tp_cisco::IPSEC_CONF, kOldIpsec);
  RouteReply some = send("GET", "/service_status", admin());
  EXPECT_EQ(some.json["statuses"]["wireguard"], "inactive");
  EXPECT_EQ(some.json["updates_available"], AnyOrder::object());

  root().write("/etc/ocserv/ocserv.conf", "tcp-port = 443\n");
  root().write("/etc/xl2tpd/xl2tpd.conf", "[global]\n");
  root().write(kSingbox, "#!/bin/sh\n", 0755);
  standins_->reply_to("systemctl", {"is-active", "ocserv.service"},
                      {.status = 3, .out = "failed\n", .delay = 11});
  standins_->clear_calls();
  RouteReply all = send("GET", "/service_status", admin());
  EXPECT_EQ(all.json["statuses"], AnyOrder({{"openvpn", "inactive"},
                                            {"panel", "active"},
                                            {"cisco", "unknown"},
                                            {"l2tp", "inactive"},
                                            {"wireguard", "inactive"},
                                            {"singbox", "inactive"}}));
  EXPECT_EQ(all.json["updates_available"], AnyOrder({{"l2tp", true}, {"singbox", true}}));
  EXPECT_EQ(systemctl().back(), "systemctl is-active tarvo-singbox.service");
  EXPECT_NE(panel_log().find("Error checking status for ocserv.service: "), std::string::npos);
}

TEST_P(SystemServicesTest, ControlTable) {
  struct Case {
    std::string path;
    int status;
    AnyOrder json;
    Lines commands;
  };
  const AnyOrder invalid = reply(false, "Invalid service or action.");
  standins_->reply_to("systemctl", {"start", "tarvo-singbox.service"}, {.status = 5});
  standins_->reply_to("systemctl", {"restart", "strongswan-starter"}, {.status = 1});
  const Case cases[] = {
      {"/service_control/openvpn/reload", 400, invalid, {}},
      {"/service_control/openvpn/Restart", 400, invalid, {}},
      {"/service_control/ocserv/restart", 400, invalid, {}},
      {"/service_control/cisco/stop",
       200,
       reply(true, "Service 'cisco' stoped successfully."),
       {"systemctl stop ocserv.service"}},
      {"/service_control/panel/start",
       200,
       reply(true, "Service 'panel' started successfully."),
       {"systemctl start tarvocore.service"}},
      {"/service_control/l2tp/start",
       200,
       reply(true, "Service 'l2tp' started successfully."),
       {"systemctl start xl2tpd.service"}},
      {"/service_control/l2tp/restart",
       200,
       reply(true, "Service 'l2tp' restarted successfully."),
       {"systemctl restart strongswan-starter", "systemctl restart xl2tpd.service"}},
      {"/service_control/singbox/start",
       500,
       reply(false,
             "Command '['systemctl', 'start', 'tarvo-singbox.service']' returned non-zero "
             "exit status 5."),
       {"systemctl start tarvo-singbox.service"}},
  };
  for (const Case& c : cases) {
    standins_->clear_calls();
    RouteReply r = post(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.json, c.json) << c.path;
    EXPECT_EQ(systemctl(), c.commands) << c.path;
  }

  // WireGuard is handed over without waiting; the panel's own stop runs 3 s after the reply.
  standins_->clear_calls();
  standins_->reply_to("systemctl", {"restart", "wg-quick@wg1.service"}, {.status = 1, .delay = 1});
  EXPECT_EQ(post("/service_control/wireguard/restart").json,
            reply(true, "Service 'wireguard' restart requested."));
  EXPECT_TRUE(tarvo::testing::eventually([&] { return systemctl().size() == 1; }));
  EXPECT_EQ(systemctl(), Lines{"systemctl restart wg-quick@wg1.service"});
  standins_->clear_calls();
  EXPECT_EQ(post("/service_control/panel/stop").json,
            reply(true, "Panel service will stop in a moment."));
  timeutil::advance(2.5);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(systemctl().empty());
  timeutil::advance(0.5);
  core::wait_for_panel_restarts();
  EXPECT_EQ(systemctl(), Lines{"systemctl stop tarvocore.service"});
}

TEST_P(SystemServicesTest, L2tpRefresh) {
  EXPECT_EQ(post("/update_l2tp_config").json,
            reply(false, "L2TP is not installed on this server (ipsec.conf not found)."));
  root().write(l2tp_cisco::IPSEC_CONF, kOldIpsec, 0600);
  standins_->reply_to("systemctl", {"is-active", "strongswan-starter"}, {.out = "active\n"});
  RouteReply done = post("/update_l2tp_config");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.json, reply(true,
                             "L2TP config updated and strongSwan restarted successfully. "
                             "Existing users, passwords and the PSK were not touched."));
  EXPECT_EQ(root().read(l2tp_cisco::IPSEC_CONF), l2tp_cisco::L2TP_IPSEC_CONF_CONTENT);
  EXPECT_EQ(root().mode(l2tp_cisco::IPSEC_CONF), 0600);
  const std::string backup =
      "/etc/ipsec.conf.bak." + std::to_string(static_cast<int64_t>(timeutil::now()));
  EXPECT_EQ(root().read(backup), kOldIpsec);
  EXPECT_EQ(root().mode(backup), 0600);
  EXPECT_EQ(systemctl(), (Lines{"systemctl restart strongswan-starter",
                                "systemctl is-active strongswan-starter"}));
  // Current now: nothing more is copied or restarted.
  standins_->clear_calls();
  EXPECT_EQ(post("/update_l2tp_config").json,
            AnyOrder({{"success", true},
                      {"message", "L2TP config is already up to date."},
                      {"already_updated", true}}));
  EXPECT_TRUE(systemctl().empty());

  // strongSwan not coming up: the new file stays and the reply names the backup.
  root().write(l2tp_cisco::IPSEC_CONF, "# tarvo-l2tp-conf-version=3\n");
  timeutil::advance(5);
  standins_->reply_to("systemctl", {"is-active", "strongswan-starter"},
                      {.status = 3, .out = "failed\n"});
  RouteReply failed = post("/update_l2tp_config");
  const std::string second =
      "/etc/ipsec.conf.bak." + std::to_string(static_cast<int64_t>(timeutil::now()));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json["config_written"], true);
  EXPECT_EQ(failed.json["message"],
            "Config file was updated (backup saved at " + second +
                "), but strongSwan did not come up cleanly afterwards (status: failed). This is "
                "unrelated to the config change itself -- check 'journalctl -u "
                "strongswan-starter' for the underlying cause.");
  EXPECT_EQ(root().read(second), "# tarvo-l2tp-conf-version=3\n");
  EXPECT_EQ(root().read(l2tp_cisco::IPSEC_CONF), l2tp_cisco::L2TP_IPSEC_CONF_CONTENT);

  // A file that is not text: no offer, and the route answers 500 with the read error.
  root().write(l2tp_cisco::IPSEC_CONF, "conn \xff\xfe\n");
  EXPECT_FALSE(l2tp_cisco::l2tp_ipsec_conf_is_outdated());
  RouteReply unreadable = post("/update_l2tp_config");
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(unreadable.json["success"], false);
  EXPECT_NE(panel_log().find("Error updating L2TP config: "), std::string::npos);
}

TEST_P(SystemServicesTest, SingboxLogRotation) {
  EXPECT_EQ(post("/update_singbox_logrotate").json,
            reply(false, "sing-box is not installed on this server."));
  EXPECT_FALSE(singbox::singbox_logrotate_is_outdated());
  EXPECT_FALSE(root().exists(singbox::SINGBOX_LOGROTATE_PATH));
  root().write(kSingbox, "#!/bin/sh\n", 0755);
  ASSERT_FALSE(root().exists("/etc/logrotate.d"));
  EXPECT_TRUE(singbox::singbox_logrotate_is_outdated());

  const std::string installed = "sing-box log rotation installed (hourly size-capped check).";
  const std::string line = std::string(singbox::SINGBOX_LOGROTATE_CRON_LINE) + "\n";
  // No crontab yet, no logrotate folder (it is made), and a log of exactly the cap: left alone.
  root().write(singbox::SINGBOX_ACCESS_LOG, "x");
  std::filesystem::resize_file(root().path(singbox::SINGBOX_ACCESS_LOG), kCap);
  EXPECT_EQ(post("/update_singbox_logrotate").json, reply(true, installed));
  EXPECT_EQ(root().mode("/etc/logrotate.d"), 0755);
  EXPECT_EQ(root().read(singbox::SINGBOX_LOGROTATE_PATH), singbox::SINGBOX_LOGROTATE_CONTENT);
  EXPECT_EQ(crontab(), line);
  EXPECT_EQ(systemctl(), Lines{"systemctl restart cron.service"});
  EXPECT_EQ(std::filesystem::file_size(root().path(singbox::SINGBOX_ACCESS_LOG)), kCap);
  EXPECT_FALSE(singbox::singbox_logrotate_is_outdated());

  // An old rule and a crontab of one entry and three line feeds; a log one byte over the cap.
  root().write(singbox::SINGBOX_LOGROTATE_PATH, "# tarvo-singbox-logrotate-version=1\n");
  set_crontab("0 3 * * * /usr/bin/true\n\n\n");
  std::filesystem::resize_file(root().path(singbox::SINGBOX_ACCESS_LOG), kCap + 1);
  EXPECT_TRUE(singbox::singbox_logrotate_is_outdated());
  EXPECT_EQ(
      post("/update_singbox_logrotate").json,
      reply(true, installed + " The existing oversized log file was also cleared immediately."));
  EXPECT_EQ(crontab(), "0 3 * * * /usr/bin/true\n" + line);
  EXPECT_EQ(std::filesystem::file_size(root().path(singbox::SINGBOX_ACCESS_LOG)), 0u);

  // A commented copy counts as present; version 21 holds the version 2 marker.
  standins_->clear_calls();
  root().write(singbox::SINGBOX_LOGROTATE_PATH, "# tarvo-singbox-logrotate-version=21\n");
  set_crontab("# 15 * * * * /usr/sbin/logrotate /etc/logrotate.d/tarvo-singbox\n");
  EXPECT_FALSE(singbox::singbox_logrotate_is_outdated());
  EXPECT_EQ(post("/update_singbox_logrotate").json,
            AnyOrder({{"success", true},
                      {"message", "sing-box log rotation is already up to date."},
                      {"already_updated", true}}));
  EXPECT_TRUE(systemctl().empty());

  // A current rule whose cron entry is missing gets the entry.
  set_crontab("");
  EXPECT_TRUE(singbox::singbox_logrotate_is_outdated());
  EXPECT_EQ(post("/update_singbox_logrotate").json["already_updated"], true);
  EXPECT_EQ(crontab(), line);

  // A crontab that cannot be read (its listing is no text) is never written over.
  std::ofstream(standins_->bin_dir() + "/crontab") << "#!/bin/bash\nprintf '\\377\\376'\n";
  std::filesystem::remove(root().path(singbox::SINGBOX_LOGROTATE_PATH));
  RouteReply unread = post("/update_singbox_logrotate");
  EXPECT_EQ(unread.status, 500);
  EXPECT_EQ(unread.json["success"], false);
  EXPECT_EQ(crontab(), line);
  EXPECT_NE(panel_log().find("Error updating sing-box logrotate: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SystemServicesTest, ::testing::Values(::tarvo::db::Engine::sqlite),
                         ::tarvo::testing::engine_name);

}  // namespace
}  // namespace tarvo::app
