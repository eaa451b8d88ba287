// Certificate issuance for all domains through its routes on both engines: our acme.sh stand-in
// (real openssl pairs), recording stand-ins for which, apt-get, fuser, pgrep, systemctl,
// iptables and netfilter-persistent, a recording init script of a hosting panel's nginx, the
// status record polled while the test clock decides when each domain's wait ends, and the
// detached double restart seen through the recording systemctl.
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/timeutil.hpp"
#include "core/ssl_certificates.hpp"
#include "ssl/domain_routes.hpp"
#include "ssl/issuance.hpp"
#include "support/acme_standin.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using json = nlohmann::json;
using tarvo::testing::Reply;
using Lines = std::vector<std::string>;
using Step = std::pair<int, std::string>;

constexpr const char* kInitRecorder = "#!/bin/sh\necho \"$1\" >> \"$0.calls\"\n";

class SslIssuanceTest : public testing::UserRouteTest {
 protected:
  std::vector<std::string> tools() override {
    std::vector<std::string> names = tarvo::testing::Standins::host_tools();
    names.insert(names.end(), {"which", "apt-get", "fuser", "pgrep"});
    return names;
  }
  void before_start() override {
    ssl::reset_ssl_op_status();
    ssl::set_double_restart_delays({0.2, 0.3});
    root().write(ssl::ACME_SH_PATH, tarvo::testing::kAcmeStandin, 0755);
    // No web server runs unless a test says so; the port 80 rule is absent.
    standins_->reply_to("systemctl", {"is-active"}, Reply{3});
    standins_->reply_to("iptables", {"-C"}, Reply{1});
    ::setenv("PANEL_PORT", "8443", 1);
  }
  void before_stop() override {
    ssl::wait_for_ssl_issuance();
    // The detached restarts have run before the stand-ins go.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ::unsetenv("PANEL_PORT");
    ssl::set_double_restart_delays({});
    ssl::reset_ssl_op_status();
  }

  void domain(const std::string& name, const std::string& role = "main_panel") {
    core::SSLDomain row;
    row.domain = name;
    row.role = role;
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::ssl_domains().insert(uow, row); }));
  }
  json status() { return call("GET", "/api/v1/ssl/status", admin()).json; }

  // Starts a run and follows it to its end: every (percent, message) seen while it ran. The
  // clock moves 2 s after a new step was seen, and only 0.5 s when nothing changed for a while:
  // a domain's 1.5 s wait (on the test clock) that began unseen outlasts several more polls,
  // so each domain's step is seen.
  std::vector<Step> run_to_end() {
    json started = post_json("/api/v1/ssl/issue", admin(), "{}").json;
    EXPECT_EQ(started, (json{{"success", true}, {"message", ssl::SSL_ISSUE_STARTED_MESSAGE}}));
    return follow();
  }
  std::vector<Step> follow() {
    std::vector<Step> seen;
    auto last_change = std::chrono::steady_clock::now();
    const auto give_up = last_change + std::chrono::seconds(60);
    for (;;) {
      json now = status();
      if (now["status"] != "processing") break;
      Step step{now.value("percent", -1), now.value("message", "")};
      if (seen.empty() || seen.back() != step) {
        seen.push_back(step);
        timeutil::advance(2);
        last_change = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_change > std::chrono::milliseconds(150)) {
        timeutil::advance(0.5);
        last_change = std::chrono::steady_clock::now();
      }
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the run did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ssl::wait_for_ssl_issuance();
    return seen;
  }
  static std::vector<Step> issuing(const std::vector<Step>& seen) {
    std::vector<Step> out;
    for (const Step& s : seen) {
      if (s.second.starts_with("Issuing SSL for: ")) out.push_back(s);
    }
    return out;
  }
  Lines restarts() {
    Lines out;
    for (const auto& c : standins_->calls("systemctl")) {
      if (c.line() == "systemctl restart tarvocore") out.push_back(c.line());
    }
    return out;
  }
  Lines host_changes() {
    Lines out;
    for (const auto& c : standins_->calls()) {
      if (c.name() == "iptables" || c.line().starts_with("systemctl st") || c.name() == "fuser") {
        out.push_back(c.line());
      }
    }
    return out;
  }
  std::map<std::string, core::SSLDomain> rows() {
    db::UnitOfWork uow(database());
    std::map<std::string, core::SSLDomain> out;
    for (auto& row : core::ssl_domains().select(uow)) out[row.domain] = row;
    return out;
  }
};

TEST_P(SslIssuanceTest, StatusIsIdleBeforeAnyRun) {
  EXPECT_EQ(status(), (json{{"status", "idle"}, {"message", ""}, {"redirect_url", ""}}));
  EXPECT_EQ(call("GET", "/api/v1/ssl/status", seller(sub_admin())).status, 302);
  EXPECT_EQ(post_json("/api/v1/ssl/issue", seller(sub_admin()), "{}").status, 302);
}

TEST_P(SslIssuanceTest, ThreeDomainsOneFailingEndPartialAndRestartTwice) {
  root().write("/root/settings.json",
               R"({"custom_admin_path": "/admin/", "custom_admin_path_enabled": true})");
  domain("*.w.example");
  domain("fail.example", "main_sub");
  domain("c.example");
  // A hosting panel's nginx and the nginx unit run; apache does not.
  root().write("/www/server/nginx/sbin/nginx", "", 0755);
  root().write("/etc/init.d/nginx", kInitRecorder, 0755);
  standins_->queue("systemctl", Reply{0});  // the first probe: is-active nginx

  std::vector<Step> seen = run_to_end();
  EXPECT_EQ(issuing(seen), (std::vector<Step>{{20, "Issuing SSL for: *.w.example..."},
                                              {41, "Issuing SSL for: fail.example..."},
                                              {63, "Issuing SSL for: c.example..."}}));
  for (const Step& s : seen) EXPECT_LE(s.first, 90) << s.second;
  json end = status();
  EXPECT_EQ(end, (json{{"status", "partial"},
                       {"message",
                        "Issued 2/3. FAILED: fail.example (boom\n). Double-Restarting (Wait "
                        "~20s)..."},
                       {"redirect_url", "https://c.example:8443/admin"},
                       {"percent", 100}}));

  std::map<std::string, core::SSLDomain> stored = rows();
  EXPECT_EQ(stored["fail.example"].status, "error");
  EXPECT_EQ(stored["fail.example"].last_error, "boom\n");
  EXPECT_EQ(stored["fail.example"].last_issued_at, std::nullopt);
  EXPECT_EQ(stored["c.example"].status, "issued");
  EXPECT_TRUE(stored["c.example"].last_issued_at.has_value());
  EXPECT_EQ(stored["*.w.example"].status, "issued");
  EXPECT_TRUE(root().exists(std::string(core::PANEL_SSL_DIR) + "/live/wildcard.w.example/key.pem"));

  const std::string rule = "INPUT -p tcp --dport 80 -j ACCEPT";
  EXPECT_EQ(host_changes(),
            (Lines{"systemctl stop nginx apache2", "fuser -k 80/tcp", "iptables -C " + rule,
                   "iptables -I " + rule, "fuser -k 80/tcp", "fuser -k 80/tcp", "fuser -k 80/tcp",
                   "iptables -D " + rule, "systemctl start nginx"}));
  EXPECT_EQ(root().read("/etc/init.d/nginx.calls"), "stop\nstart\n");
  EXPECT_EQ(standins_->calls("pgrep").at(0).line(), "pgrep -f /www/server/nginx/sbin/nginx");
  EXPECT_TRUE(tarvo::testing::eventually([&] { return restarts().size() == 2; }));
  EXPECT_NE(panel_log().find("SSL Task Finished: False - Issued 2/3."), std::string::npos);
}

TEST_P(SslIssuanceTest, FailedRunsTakeTheErrorPathWithoutRestart) {
  struct Case {
    const char* name;
    std::vector<std::string> domains;
    bool tools_fail;
    std::string message;
    bool port_opened;
  };
  const Case cases[] = {
      {"no domains", {}, false, "Error: No domains found in database.", true},
      {"every domain fails",
       {"fail.one", "long.two"},
       false,
       "Error: Failed to issue any certificates: fail.one (boom\n); long.two (" +
           std::string(3000, 'x') + ")",
       true},
      {"the tools cannot be installed",
       {"a.example"},
       true,
       "Error: Failed to install system dependencies.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(accepted([](db::UnitOfWork& uow) { db::execute(uow, "DELETE FROM ssl_domain"); }));
    for (const std::string& d : c.domains) domain(d);
    standins_->clear_calls();
    if (c.tools_fail) {
      standins_->reply_to("which", {"socat"}, Reply{1});
      standins_->reply_to("apt-get", {"install"}, Reply{100});
    }
    (void)run_to_end();
    EXPECT_EQ(
        status(),
        (json{{"status", "error"}, {"message", c.message}, {"redirect_url", ""}, {"percent", 0}}));
    Lines changes = host_changes();
    EXPECT_EQ(
        std::count(changes.begin(), changes.end(), "iptables -D INPUT -p tcp --dport 80 -j ACCEPT"),
        c.port_opened ? 1 : 0);
    standins_->reply_to("which", {"socat"}, Reply{0});
  }
  std::map<std::string, core::SSLDomain> stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  // The rows of the run in which every domain failed were committed.
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) { db::execute(uow, "DELETE FROM ssl_domain"); }));
  domain("fail.one");
  domain("long.two");
  (void)run_to_end();
  stored = rows();
  EXPECT_EQ(stored["fail.one"].status, "error");
  EXPECT_EQ(stored["long.two"].last_error, std::string(2000, 'x'));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(restarts().empty());
}

TEST_P(SslIssuanceTest, StartsAndRemovalWaitForTheRunningIssuance) {
  domain("panel.example");
  // A hosting panel's nginx that is installed but not running, and no web server unit active:
  // nothing is stopped or started, but port 80 is still freed.
  root().write("/www/server/nginx/sbin/nginx", "", 0755);
  root().write("/etc/init.d/nginx", kInitRecorder, 0755);
  standins_->reply("pgrep", Reply{1});
  json started = post_json("/api/v1/ssl/issue", admin(), "{}").json;
  EXPECT_EQ(started["success"], true);
  // The run waits in the domain's pause until the clock moves.
  EXPECT_TRUE(tarvo::testing::eventually(
      [&] { return status().value("message", "") == "Issuing SSL for: panel.example..."; }));
  const json busy = {{"success", false}, {"message", ssl::SSL_ISSUE_RUNNING_MESSAGE}};
  EXPECT_EQ(post_json("/api/v1/ssl/issue", admin(), "{}").json, busy);
  EXPECT_EQ(post_json("/api/v1/ssl/remove", admin(), "{}").json, busy);
  (void)follow();
  EXPECT_EQ(status()["status"], "success");
  EXPECT_EQ(status()["message"], "Success! Double-Restarting (Wait ~20s)...");
  EXPECT_EQ(status()["redirect_url"], "https://panel.example:8443");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(tarvo::testing::eventually([&] { return restarts().size() == 2; }));
  EXPECT_FALSE(root().exists("/etc/init.d/nginx.calls"));
  const Lines changes = host_changes();
  for (const std::string& line : changes) EXPECT_FALSE(line.starts_with("systemctl st")) << line;
  EXPECT_EQ(std::count(changes.begin(), changes.end(), "fuser -k 80/tcp"), 2);
}

TARVO_ON_BOTH_ENGINES(SslIssuanceTest);

}  // namespace
}  // namespace tarvo::app
