// One domain's certificate through our acme.sh stand-in (real openssl pairs) with a recording
// fuser, on the test clock.
#include "ssl/acme_issue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/timeutil.hpp"
#include "core/ssl_certificates.hpp"
#include "ssl_host_fixture.hpp"

namespace tarvo::ssl {
namespace {

using Lines = std::vector<std::string>;
using Outcome = std::pair<bool, std::string>;

class AcmeIssueTest : public testing::SslHostTest {
 protected:
  void SetUp() override {
    SslHostTest::SetUp();
    if (IsSkipped()) return;
    timeutil::use_manual_clock(1700000000);
    install_acme_standin();
  }
  void TearDown() override {
    // Runs after a skipped SetUp too, so a manual clock never carries over into the next test.
    timeutil::use_system_clock();
    SslHostTest::TearDown();
  }
  // The call on a thread of its own, the clock moved on while it waits.
  Outcome issue(const std::string& domain) {
    core::SSLDomain row;
    row.domain = domain;
    auto done = std::async(std::launch::async, [row] { return issue_individual_cert(row); });
    // Each 5 ms of real waiting moves the test clock half a second, so a wait on that clock inside
    // the call ends quickly; with the clock standing still it could hang here.
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      timeutil::advance(0.5);
    }
    // get() also rethrows what the call threw on its thread, which the EXPECT_THROW at the end
    // relies on.
    return done.get();
  }
  Lines files_in_live() const {
    return files::list_dir(std::string(core::PANEL_SSL_DIR) + "/live");
  }
  std::string live(const std::string& folder) const {
    return std::string(core::PANEL_SSL_DIR) + "/live/" + folder;
  }
};

TEST_F(AcmeIssueTest, IssuesAndInstallsThePairUnlessItIsThere) {
  EXPECT_EQ(issue("panel.example"), Outcome(true, "Issued"));
  const std::string home = root_.path("/root");
  const std::string dir = root_.path(live("panel.example"));
  EXPECT_EQ(acme_calls(),
            (Lines{"HOME=" + home +
                       " --issue --standalone --listen-v4 -d panel.example --keylength ec-256 "
                       "--force --server letsencrypt",
                   "HOME=" + home + " --install-cert -d panel.example --ecc --fullchain-file " +
                       dir + "/cert.pem --key-file " + dir + "/key.pem"}));
  // The standalone mode answers on port 80 itself, so whatever holds that port is killed first.
  EXPECT_EQ(lines("fuser"), Lines{"fuser -k 80/tcp"});
  EXPECT_EQ(standins_->calls("fuser").front().env.at("HOME"), home);
  EXPECT_NE(root_.read(live("panel.example/cert.pem")).find("BEGIN CERTIFICATE"),
            std::string::npos);

  // Both files there: nothing runs again.
  standins_->clear_calls();
  EXPECT_EQ(issue("panel.example"), Outcome(true, "Exists"));
  // Still the two calls of the first issue: this count runs on over clear_calls().
  EXPECT_EQ(acme_calls().size(), 2u);
  EXPECT_TRUE(standins_->lines().empty());

  // An empty certificate or a missing key: issued anew.
  for (const char* broken : {"cert", "key"}) {
    SCOPED_TRACE(broken);
    // The first round empties the certificate and its reissue restores the pair, so the second
    // round starts whole and lacks the key alone.
    if (std::string(broken) == "cert") {
      root_.write(live("panel.example/cert.pem"), "");
    } else {
      std::filesystem::remove(root_.path(live("panel.example/key.pem")));
    }
    const std::size_t before = acme_calls().size();
    EXPECT_EQ(issue("panel.example"), Outcome(true, "Issued"));
    EXPECT_EQ(acme_calls().size(), before + 2);
  }
}

TEST_F(AcmeIssueTest, WildcardFolderKeepsTheStarForAcme) {
  EXPECT_EQ(issue("*.shop.example"), Outcome(true, "Issued"));
  EXPECT_TRUE(root_.exists(live("wildcard.shop.example/cert.pem")));
  EXPECT_TRUE(root_.exists(live("wildcard.shop.example/key.pem")));
  ASSERT_EQ(acme_calls().size(), 2u);
  // The spaces on both sides pin the whole argument: the folder says "wildcard", the command keeps
  // the star.
  EXPECT_NE(acme_calls()[0].find(" -d *.shop.example "), std::string::npos);
}

TEST_F(AcmeIssueTest, FailuresAndRefusedNames) {
  EXPECT_EQ(issue("fail.example"), Outcome(false, "boom\n"));
  EXPECT_NE(panel_log().find("Failed to issue for fail.example: boom"), std::string::npos);
  // One call: after a failed issue the install step is not tried.
  EXPECT_EQ(acme_calls().size(), 1u);

  EXPECT_EQ(issue("noinstall.example"), Outcome(false, INSTALL_FAILED_MESSAGE));
  EXPECT_NE(panel_log().find("Failed to install cert files for noinstall.example: no target"),
            std::string::npos);

  standins_->clear_calls();
  const std::size_t before = acme_calls().size();
  for (const char* bad : {"a/b.example", "a b.example", "a..b.example", "-a.example", "../x"}) {
    SCOPED_TRACE(bad);
    Outcome out = issue(bad);
    EXPECT_FALSE(out.first);
    EXPECT_EQ(out.second, std::string("Invalid domain name: ") + bad);
  }
  EXPECT_EQ(acme_calls().size(), before);
  EXPECT_TRUE(standins_->lines().empty());
  // Both failed issues left their folder behind, while the refused names made none.
  EXPECT_EQ(files_in_live(), (Lines{"fail.example", "noinstall.example"}));

  // Without acme.sh the issue command cannot start: the error reaches the caller.
  std::filesystem::remove(root_.path(ACME_SH_PATH));
  // No pair for this name exists in this test, so the call gets as far as the command.
  EXPECT_THROW(issue("panel.example"), std::runtime_error);
}

}  // namespace
}  // namespace tarvo::ssl
