// acme.sh's set-up and port 80 against recording stand-ins: which, apt-get, iptables and
// netfilter-persistent, and the installer served by a loopback download site.
#include "ssl/acme_setup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "ssl_host_fixture.hpp"
#include "support/http_server.hpp"

namespace tarvo::ssl {
namespace {

using tarvo::testing::Reply;
using Lines = std::vector<std::string>;

// The installer stand-in puts an acme.sh under its HOME and notes its arguments beside it.
constexpr const char* kInstaller = R"(#!/bin/sh
mkdir -p "$HOME/.acme.sh"
echo "$*" > "$HOME/.acme.sh/installed-with"
printf '#!/bin/sh\nexit 0\n' > "$HOME/.acme.sh/acme.sh"
)";
constexpr const char* kEmail = "ops@example.net";

class AcmeSetupTest : public testing::SslHostTest {
 protected:
  void TearDown() override {
    // Cleared so that a later test does not find the address of a site that is gone.
    set_acme_installer_source({});
    SslHostTest::TearDown();
  }
  // The installer on a loopback site; `digest` as install.json would name it.
  void serve_installer(const std::string& body, const std::string& digest) {
    // The site gives the same body for any path and holds its own copy of it, so the caller's
    // string need not live on.
    site_ = std::make_unique<tarvo::testing::HttpServer>(
        [body](const tarvo::testing::HttpRequest&) {
          return tarvo::testing::HttpReply{200, {}, body};
        },
        "127.1.13.1");
    // Comes after the site is made, since the address is taken from it. The digest is passed on
    // unchecked, which lets a case name a wrong one.
    set_acme_installer_source({site_->url("/acme-install.sh"), digest});
  }
  bool install(Lines& reports) {
    return install_acme_sh(kEmail, [&reports](const std::string& m) { reports.push_back(m); });
  }
  std::unique_ptr<tarvo::testing::HttpServer> site_;
};

TEST_F(AcmeSetupTest, EverythingPresentRunsOnlyTheFourChecks) {
  install_acme_standin();
  Lines reports;
  // No statuses are queued, so each which answers 0, meaning found. No installer source is set
  // either: with the script in place none is needed.
  EXPECT_TRUE(install(reports));
  EXPECT_EQ(reports, (Lines{"Checking system dependencies (socat, curl, cron, openssl)...",
                            "All system dependencies are already installed.",
                            "acme.sh is already installed."}));
  EXPECT_EQ(standins_->lines(),
            (Lines{"which socat", "which curl", "which cron", "which openssl"}));
  // Without a callback the same steps reach the log alone.
  EXPECT_TRUE(install_acme_sh(kEmail));
  EXPECT_NE(panel_log().find("acme.sh is already installed."), std::string::npos);
}

TEST_F(AcmeSetupTest, MissingToolsAreInstalledAndTheCheckedInstallerRun) {
  // The first four answer the checks of socat, curl, cron and openssl: 1, 0, 1, 0 makes socat and
  // cron missing. The last two answer the second look after the install.
  for (int status : {1, 0, 1, 0, 0, 0}) standins_->queue("which", Reply{status});
  serve_installer(kInstaller, crypto::sha256_hex(kInstaller));
  Lines reports;
  EXPECT_TRUE(install(reports));
  EXPECT_EQ(reports,
            (Lines{"Checking system dependencies (socat, curl, cron, openssl)...",
                   "Installing missing dependencies: socat, cron...",
                   "Verifying dependency installation...", "Dependencies installed.",
                   "Downloading and installing acme.sh...", "acme.sh installed successfully."}));
  EXPECT_EQ(lines("apt-get"), (Lines{"apt-get update", "apt-get install -y socat cron"}));
  // Only the two tools that were missing are looked up again.
  EXPECT_EQ(lines("which"), (Lines{"which socat", "which curl", "which cron", "which openssl",
                                   "which socat", "which cron"}));
  EXPECT_TRUE(root_.exists(ACME_SH_PATH));
  // The installer's own note of its arguments, joined by spaces, with the newline echo adds.
  EXPECT_EQ(root_.read("/root/.acme.sh/installed-with"), "--install-online -m ops@example.net\n");
  // One request covers both the digest check and the run.
  EXPECT_EQ(site_->request_count(), 1u);
}

TEST_F(AcmeSetupTest, FailuresAreLoggedAndGiveFalse) {
  struct Case {
    const char* name;
    std::vector<int> which;  // statuses of the which calls in turn (then 0)
    // Exit status of "apt-get install" alone; the reply is tied to that argument, so "apt-get
    // update" is not affected.
    int apt_install = 0;
    std::string installer;  // served body; "" serves nothing
    bool right_digest = true;
    // A part of the panel log's text, not the whole line.
    const char* logged;
  };
  // The which statuses choose the path. {1} makes socat missing, and apt-get then fails with 100.
  // {0, 1, 0, 0, 1} makes curl missing, and the fifth answer is the second look, which still does
  // not find it. An empty list finds all four tools and goes straight on to the installer.
  const Case cases[] = {
      {"apt-get install fails",
       {1},
       100,
       "",
       true,
       "Failed to install SSL dependencies: Command '['apt-get', 'install', '-y', 'socat']' "
       "returned non-zero exit status 100."},
      {"a tool still missing",
       {0, 1, 0, 0, 1},
       0,
       "",
       true,
       "Failed to install SSL dependencies: Dependencies still missing after install attempt: "
       "curl"},
      {"no installer configured",
       {},
       0,
       "",
       true,
       "Failed to install SSL dependencies: no acme.sh installer address and digest are set"},
      {"installer with another digest",
       {},
       0,
       kInstaller,
       false,
       "differs from acme_installer_sha256"},
      {"installer that leaves no script",
       {},
       0,
       "#!/bin/sh\nexit 0\n",
       true,
       "acme.sh install command finished but the script still isn't present at the expected "
       "path."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root and log for each case: a script or message left by an earlier case would
    // otherwise decide the checks below.
    tarvo::testing::TempRoot root;
    log::setup_panel_log(root.path("/panel.log"));
    standins_->clear_calls();
    for (int status : c.which) standins_->queue("which", Reply{status});
    standins_->reply_to("apt-get", {"install"}, Reply{c.apt_install});
    if (!c.installer.empty()) {
      // The wrong digest has the 64 hex digits of a real SHA-256, so it is the comparison that
      // fails.
      serve_installer(c.installer,
                      c.right_digest ? crypto::sha256_hex(c.installer) : std::string(64, 'a'));
    }
    Lines reports;
    EXPECT_FALSE(install(reports));
    const std::string log = root.read("/panel.log");
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // A failure is told by the return value and the log; the progress messages must not announce
    // it.
    for (const std::string& report : reports) {
      EXPECT_EQ(report.find("Failed"), std::string::npos) << report;
    }
    // When apt-get itself fails, the second look at the tools is not reached.
    if (c.apt_install != 0) {
      EXPECT_EQ(std::count(reports.begin(), reports.end(), "Verifying dependency installation..."),
                0);
    }
    if (!c.right_digest) {
      // The installer writes this note when it runs, so its absence shows that a body with another
      // digest was not executed.
      EXPECT_FALSE(root.exists("/root/.acme.sh/installed-with"));
    }
    EXPECT_FALSE(root.exists(ACME_SH_PATH));
    // The source is dropped before its site, so it does not name a closed one.
    set_acme_installer_source({});
    site_.reset();
    standins_->reply_to("apt-get", {"install"}, Reply{0});
  }
}

// Closing depends on what the last open did: a rule that open inserted is deleted once, and a rule
// it found there is left alone. The three parts share one process, so each also starts from the
// state the part before it left.
TEST_F(AcmeSetupTest, PortEightyClosesOnlyTheRuleItOpened) {
  const std::string rule = "INPUT -p tcp --dport 80 -j ACCEPT";
  // Rule absent: inserted, then the one copy deleted again.
  standins_->reply_to("iptables", {"-C"}, Reply{1});
  manage_firewall_port_80("open");
  manage_firewall_port_80("close");
  EXPECT_EQ(standins_->lines(),
            (Lines{"iptables -C " + rule, "iptables -I " + rule, "netfilter-persistent save",
                   "iptables -D " + rule, "netfilter-persistent save"}));
  EXPECT_NE(panel_log().find("🔥 Firewall: Port 80 opened successfully."), std::string::npos);

  // The operator's own rule: neither inserted nor deleted; other actions only save.
  standins_->clear_calls();
  standins_->reply_to("iptables", {"-C"}, Reply{0});
  manage_firewall_port_80("open");
  manage_firewall_port_80("close");
  manage_firewall_port_80("close");
  manage_firewall_port_80("status");
  // One check and four saves, one for each of the four calls: no -I, since the rule was found, and
  // no -D in either close.
  EXPECT_EQ(standins_->lines(),
            (Lines{"iptables -C " + rule, "netfilter-persistent save", "netfilter-persistent save",
                   "netfilter-persistent save", "netfilter-persistent save"}));
  EXPECT_NE(panel_log().find("Firewall: Port 80 was already open."), std::string::npos);
  EXPECT_NE(panel_log().find("🔒 Firewall: Port 80 closed/cleaned up."), std::string::npos);

  // A refused insert: logged, nothing saved, and the next close deletes nothing.
  standins_->clear_calls();
  standins_->reply_to("iptables", {"-C"}, Reply{1});
  // The check says the rule is absent and the insert then exits with 4, so open gets no further
  // than -I.
  standins_->reply_to("iptables", {"-I"}, Reply{4});
  manage_firewall_port_80("open");
  manage_firewall_port_80("close");
  // The single save is the close's: the failed open neither saved nor marked the rule as its own,
  // so no -D follows.
  EXPECT_EQ(standins_->lines(),
            (Lines{"iptables -C " + rule, "iptables -I " + rule, "netfilter-persistent save"}));
  // The failure is logged with its command and status and does not reach the caller as an
  // exception.
  EXPECT_NE(panel_log().find("Firewall management error (open port 80): Command '['iptables', "
                             "'-I', 'INPUT', '-p', 'tcp', '--dport', '80', '-j', 'ACCEPT']' "
                             "returned non-zero exit status 4."),
            std::string::npos)
      << panel_log();
}

}  // namespace
}  // namespace tarvo::ssl
