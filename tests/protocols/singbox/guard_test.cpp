#include "protocols/singbox/guard.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "protocols/singbox/singbox_sessions_fixture.hpp"
#include "support/standins.hpp"

namespace tarvo::singbox {
namespace {

using tarvo::testing::Standins;
using testing::inbound;
using Lines = std::vector<std::string>;

const Lines kSetup = {
    "nft add table inet tarvo_singbox_guard",
    "nft add set inet tarvo_singbox_guard singbox_ports { type inet_service; }",
    "nft add set inet tarvo_singbox_guard blocked_ips { type ipv4_addr; flags timeout; }",
    "nft add chain inet tarvo_singbox_guard input { type filter hook input priority -1; policy "
    "accept; }",
    "nft list chain inet tarvo_singbox_guard input",
};
const std::string kAddRule =
    "nft add rule inet tarvo_singbox_guard input ip saddr @blocked_ips tcp dport @singbox_ports "
    "drop comment \"tarvo-singbox-guard-rule\"";

class GuardTest : public testing::LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    log::setup_panel_log(root_.path("/panel.log"));
  }
  void TearDown() override {
    log::reset_for_tests();
    LiveTest::TearDown();
  }
  std::string panel_log() { return root_.read("/panel.log"); }
};

TEST_F(GuardTest, StrikeWindow) {
  EXPECT_FALSE(singbox_should_block_after_kill("alice", "1.1.1.1"));
  timeutil::advance(59.9);
  EXPECT_TRUE(singbox_should_block_after_kill("alice", "2.2.2.2"));  // another address too
  timeutil::advance(60);
  EXPECT_FALSE(singbox_should_block_after_kill("alice", "1.1.1.1"));  // exactly 60 s
  timeutil::advance(30);
  EXPECT_TRUE(singbox_should_block_after_kill("alice", "1.1.1.1"));
  EXPECT_FALSE(singbox_should_block_after_kill("bob", "1.1.1.1"));  // per user name
  timeutil::advance(-100);                                          // clock set back
  EXPECT_TRUE(singbox_should_block_after_kill("bob", "1.1.1.1"));
}

TEST_F(GuardTest, SetUpAddsTheRuleOnlyWhenTheListingLacksIt) {
  Standins nft({"nft"});
  singbox_guard_ensure_nft_setup();
  Lines first = kSetup;
  first.push_back(kAddRule);
  EXPECT_EQ(nft.lines(), first);
  nft.clear_calls();
  nft.reply_to(
      "nft", {"list"},
      {.out = "table inet tarvo_singbox_guard {\n chain input {\n  ip saddr @blocked_ips "
              "tcp dport @singbox_ports drop comment \"tarvo-singbox-guard-rule\"\n }\n}\n"});
  singbox_guard_ensure_nft_setup();
  EXPECT_EQ(nft.lines(), kSetup);
}

TEST_F(GuardTest, BlockWritesThePortsAndTheTimedElement) {
  write_config(
      testing::config_with({inbound("vless", "a", {"x"}, 8443), inbound("vmess", "b", {"y"}, 443),
                            inbound("trojan", "c", {"z"}, 443)}));
  Standins nft({"nft"});
  nft.reply_to("nft", {"list"}, {.out = "comment \"tarvo-singbox-guard-rule\""});
  EXPECT_TRUE(singbox_temp_block_ip("203.0.113.5", 200.9));
  Lines expected = kSetup;
  expected.push_back("nft flush set inet tarvo_singbox_guard singbox_ports");
  expected.push_back("nft add element inet tarvo_singbox_guard singbox_ports { 443, 8443 }");
  expected.push_back(
      "nft add element inet tarvo_singbox_guard blocked_ips { 203.0.113.5 timeout 200s }");
  EXPECT_EQ(nft.lines(), expected);
  // Each brace group is one argument.
  EXPECT_EQ(nft.calls().back().argv.size(), 7u);

  nft.reply_to("nft", {"add", "element", "inet", "tarvo_singbox_guard", "blocked_ips"},
               {.status = 1});
  EXPECT_FALSE(singbox_temp_block_ip("203.0.113.5"));
  EXPECT_EQ(panel_log().find("failed"), std::string::npos);  // a refusal is not logged
}

TEST_F(GuardTest, NoPortMeansNoBlock) {
  Json cfg = testing::config_with({inbound("vless", "a", {"x"})});
  cfg["inbounds"][0]["listen_port"] = "443";
  cfg["inbounds"].push_back({{"tag", "f"}, {"listen_port", 443.5}});
  write_config(cfg);
  Standins nft({"nft"});
  EXPECT_FALSE(singbox_temp_block_ip("203.0.113.5"));
  Lines expected = kSetup;
  expected.push_back(kAddRule);
  EXPECT_EQ(nft.lines(), expected);  // the set-up ran; neither set changed
}

TEST_F(GuardTest, OnlyACanonicalIpv4AddressReachesNft) {
  write_config(testing::config_with({inbound("vless", "a", {"x"}, 443)}));
  Standins nft({"nft"});
  for (std::string bad : {"", "2001:db8::1", "::ffff:1.2.3.4", "host.example", "1.2.3.4 }",
                          "1.2.3.4; flush ruleset", "1.2.3", "256.1.1.1", " 1.2.3.4"})
    EXPECT_FALSE(singbox_temp_block_ip(bad)) << bad;
  EXPECT_TRUE(nft.calls().empty());
  EXPECT_EQ(panel_log().find("failed"), std::string::npos);
}

TEST_F(GuardTest, MissingNftIsLoggedTwice) {
  write_config(testing::config_with({inbound("vless", "a", {"x"}, 443)}));
  Standins empty_path;  // nothing named nft on a PATH of stand-ins only
  ::setenv("PATH", empty_path.bin_dir().c_str(), 1);
  EXPECT_FALSE(singbox_temp_block_ip("203.0.113.5"));
  std::string log = panel_log();
  auto setup = log.find("_singbox_guard_ensure_nft_setup failed: ");
  auto block = log.find("_singbox_temp_block_ip failed for 203.0.113.5: ");
  ASSERT_NE(setup, std::string::npos) << log;
  ASSERT_NE(block, std::string::npos) << log;
  EXPECT_LT(setup, block);
}

}  // namespace
}  // namespace tarvo::singbox
