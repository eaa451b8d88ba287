// The OpenVPN installer of a new node from a loopback HTTPS asset server (a test CA), with the
// main server's own copy as the fallback.
#include "provisioning/installer_fetch.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "support/http_server.hpp"
#include "support/temp_root.hpp"
#include "support/test_ca.hpp"

namespace tarvo::provision {
namespace {

const std::string kInstaller = "#!/bin/bash\necho installing\n";
const std::string kLocal = "#!/bin/bash\necho the local copy\n";

class InstallerFetchTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    log::setup_panel_log(root_.path("/panel.log"));
    httpclient::set_extra_ca_file(ca_.ca_file());
  }
  void TearDown() override {
    httpclient::set_extra_ca_file("");
    log::reset_for_tests();
  }

  // The asset server answering every request with the replies in turn (the last one repeated).
  void serve(std::vector<testing::HttpReply> replies) {
    server_ = std::make_unique<testing::HttpServer>(
        [this, replies](const testing::HttpRequest&) {
          std::size_t i = std::min(served_++, replies.size() - 1);
          return replies[i];
        },
        ca_.issue("127.0.199.1"), "127.0.199.1");
  }
  InstallerSource source(std::string digest = crypto::sha256_hex(kInstaller)) {
    return {server_->url("/assets/"), std::move(digest)};
  }
  std::string fetch(const InstallerSource& source) {
    return fetch_openvpn_installer("edge-1", source, [this](double s) { pauses_.push_back(s); });
  }
  std::string panel_log() { return root_.read("/panel.log"); }

  testing::TestCa ca_;
  std::unique_ptr<testing::HttpServer> server_;
  std::size_t served_ = 0;
  std::vector<double> pauses_;
};

TEST_F(InstallerFetchTest, FirstGoodAnswerIsTakenAtOnce) {
  serve({{200, {}, kInstaller}});
  EXPECT_EQ(fetch(source()), kInstaller);
  EXPECT_EQ(server_->request_count(), 1u);
  EXPECT_EQ(server_->requests()[0].path, "/assets/openvpn.sh");
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(panel_log().find("could not download"), std::string::npos);
}

TEST_F(InstallerFetchTest, BadAnswersFallBackToTheLocalCopyAfterThreeAttempts) {
  struct Case {
    const char* name;
    std::vector<testing::HttpReply> replies;
    std::string digest;
  } cases[] = {
      {"404 three times", {{404, {}, "nope"}}, crypto::sha256_hex(kInstaller)},
      {"a wrong digest", {{200, {}, kInstaller}}, crypto::sha256_hex("another installer")},
      {"no digest set", {{200, {}, kInstaller}}, ""},
      {"not a script", {{200, {}, "<html>"}}, crypto::sha256_hex("<html>")},
  };
  root_.write("/root/openvpn.sh", kLocal);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    served_ = 0;
    pauses_.clear();
    serve(c.replies);
    EXPECT_EQ(fetch(source(c.digest)), kLocal);
    EXPECT_EQ(server_->request_count(), 3u);
    EXPECT_EQ(pauses_, (std::vector<double>{3, 3, 3}));
    EXPECT_NE(
        panel_log().find("[Provision] edge-1: could not download the OpenVPN installer from " +
                         server_->url("/assets/openvpn.sh") + "; using the local /root/openvpn.sh"),
        std::string::npos)
        << panel_log();
  }
}

TEST_F(InstallerFetchTest, SecondAttemptMaySucceed) {
  serve({{404, {}, ""}, {200, {}, kInstaller}});
  EXPECT_EQ(fetch(source()), kInstaller);
  EXPECT_EQ(pauses_, std::vector<double>{3});
}

TEST_F(InstallerFetchTest, WithoutALocalScriptThereIsNoInstaller) {
  serve({{404, {}, ""}});
  for (const char* local : {"", "echo not a script\n"}) {
    if (*local) root_.write("/root/openvpn.sh", local);
    try {
      fetch(source());
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "could not download the OpenVPN installer script");
    }
  }
}

TEST_F(InstallerFetchTest, NoServerAddressMeansNoDownload) {
  auto fetch_unset = [this] {
    return fetch_openvpn_installer("edge-1", {}, [this](double s) { pauses_.push_back(s); });
  };
  try {
    fetch_unset();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "no OpenVPN installer address is set (update_server_url) and there is no local "
                 "/root/openvpn.sh");
  }
  root_.write("/root/openvpn.sh", kLocal);
  EXPECT_EQ(fetch_unset(), kLocal);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_NE(panel_log().find("[Provision] edge-1: no OpenVPN installer address is set "
                             "(update_server_url); using the local /root/openvpn.sh"),
            std::string::npos)
      << panel_log();
  EXPECT_EQ(panel_log().find("could not download"), std::string::npos) << panel_log();
  EXPECT_EQ(openvpn_installer_url("https://u.example/a//"), "https://u.example/a/openvpn.sh");
}

}  // namespace
}  // namespace tarvo::provision
