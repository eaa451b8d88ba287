#include "protocols/wireguard/instances/config.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/temp_blocks.hpp"
#include "support/line_breakers.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"
#include "support/tools.hpp"

namespace tarvo::wireguard {
namespace {

constexpr double kNow = 1710923400;

TEST(WgInstanceConfTextTest, OnlyPeersThatQualify) {
  reset_wg_peer_blocks();
  wg_block_peer_until("wg2", "BLOCKED=", kNow + 10);
  wg_block_peer_until("wg2", "EXPIRED=", kNow - 1);
  pyjson::Json peers = pyjson::loads(R"({
    "a": {"public_key": " A= ", "allowed_ip": " 10.66.0.2 "},
    "off": {"public_key": "OFF=", "allowed_ip": "10.66.0.3", "disabled": true},
    "nokey": {"public_key": "", "allowed_ip": "10.66.0.4"},
    "noaddr": {"public_key": "NA="},
    "list": [1],
    "old": {"public_key": "OLD=", "allowed_ips": "10.66.0.9"},
    "prefixed": {"public_key": "PF=", "allowed_ip": "10.66.0.7/32"},
    "blocked": {"public_key": "BLOCKED=", "allowed_ip": "10.66.0.5"},
    "expired": {"public_key": "EXPIRED=", "allowed_ip": "10.66.0.6", "disabled": false}
  })");
  EXPECT_EQ(wg_instance_conf_text("wg2", "[Interface]\nListenPort = 1\n\n\n", peers, kNow),
            "[Interface]\nListenPort = 1\n\n"
            "[Peer]\nPublicKey = A=\nAllowedIPs = 10.66.0.2/32\n\n"
            "[Peer]\nPublicKey = OLD=\nAllowedIPs = 10.66.0.9/32\n\n"
            "[Peer]\nPublicKey = PF=\nAllowedIPs = 10.66.0.7/32\n\n"
            "[Peer]\nPublicKey = EXPIRED=\nAllowedIPs = 10.66.0.6/32\n\n");
  EXPECT_EQ(wg_instance_conf_text("wg2", "[Interface]\n", pyjson::Json::object(), kNow),
            "[Interface]\n\n");
  reset_wg_peer_blocks();
}

class WgInstanceConfigTest : public testing::TempRootTest {
 protected:
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  void TearDown() override { log::reset_for_tests(); }
  std::string log_text() const { return root_.read("/panel.log"); }
};

TEST_F(WgInstanceConfigTest, BuiltFileParsesWithTheRealTool) {
  if (!testing::on_path("wg-quick")) GTEST_SKIP() << "wg-quick is not installed";
  std::string key = testing::tool_output({"wg", "genkey"}).value_or("");
  std::string peer = testing::tool_output({"wg", "pubkey"}, key).value_or("");
  root_.write("/etc/wireguard/wg2_base.conf",
              "[Interface]\nAddress = 10.66.0.0/24\nListenPort = 51822\nPrivateKey = " + key +
                  "SaveConfig = false\n\nPostUp = true\nPostDown = true\n");
  ASSERT_TRUE(wg_instance_save_peers(
      "wg2", {{"u", {{"public_key", pytext::strip(peer)}, {"allowed_ip", "10.66.0.2"}}}}));
  ASSERT_TRUE(wg_instance_build_conf_from_db("wg2"));
  EXPECT_EQ(root_.mode("/etc/wireguard/wg2.conf"), 0600);
  std::optional<std::string> stripped =
      testing::tool_output({"wg-quick", "strip", root_.path("/etc/wireguard/wg2.conf")});
  ASSERT_TRUE(stripped);
  EXPECT_NE(stripped->find("ListenPort = 51822"), std::string::npos);
  EXPECT_NE(stripped->find("AllowedIPs = 10.66.0.2/32"), std::string::npos);
  EXPECT_EQ(stripped->find("Address"), std::string::npos);
}

// A peer whose key or address holds a line feed, a carriage return or a NUL is left out of the
// instance's configuration and named in the log; the others are written.
TEST_F(WgInstanceConfigTest, APeerThatWouldBreakItsLineIsLeftOutAndNamed) {
  root_.write("/etc/wireguard/wg2_base.conf", "[Interface]\n");
  for (const char* field : {"public_key", "allowed_ip"}) {
    for (const auto& [breaker, named] : tarvo::testing::kLineBreakers) {
      SCOPED_TRACE(std::string(field) + " with " + named);
      pyjson::Json peers = {{"amy", {{"public_key", "KA="}, {"allowed_ip", "10.66.0.2"}}},
                            {"mal", {{"public_key", "KM="}, {"allowed_ip", "10.66.0.3"}}}};
      peers["mal"][field] = peers["mal"][field].get<std::string>() + breaker + "PostUp = id";
      ASSERT_TRUE(wg_instance_save_peers("wg2", peers));
      ASSERT_TRUE(wg_instance_build_conf_from_db("wg2"));
      EXPECT_EQ(root_.read("/etc/wireguard/wg2.conf"),
                "[Interface]\n\n[Peer]\nPublicKey = KA=\nAllowedIPs = 10.66.0.2/32\n\n");
      EXPECT_NE(log_text().find(
                    testing::refusal_words("wg2 peer mal", field, named, "a server configuration")),
                std::string::npos)
          << log_text();
    }
  }
}

TEST_F(WgInstanceConfigTest, DamagedStoreIsNotBuiltFrom) {
  root_.write("/etc/wireguard/wg2.conf", "old\n");
  root_.write("/etc/wireguard/wg2_peers.json", "{broken");
  EXPECT_FALSE(wg_instance_build_conf_from_db("wg2"));
  EXPECT_EQ(root_.read("/etc/wireguard/wg2.conf"), "old\n");
  // A missing store builds the base alone.
  std::filesystem::remove(root_.path("/etc/wireguard/wg2_peers.json"));
  EXPECT_TRUE(wg_instance_build_conf_from_db("wg2"));
  EXPECT_EQ(root_.read("/etc/wireguard/wg2.conf"), "[Interface]\n\n");
  EXPECT_FALSE(wg_instance_build_conf_from_db("wg 2"));
}

TEST_F(WgInstanceConfigTest, ApplySyncsARunningUnitOrStartsIt) {
  testing::Standins standins({"systemctl", "wg", "wg-quick"});
  EXPECT_FALSE(wg_instance_apply_conf("wg2"));  // no file: nothing runs
  EXPECT_TRUE(standins.calls().empty());

  root_.write("/etc/wireguard/wg2.conf", "[Interface]\n");
  EXPECT_TRUE(wg_instance_apply_conf("wg2"));
  EXPECT_EQ(standins.calls("systemctl").at(0).line(), "systemctl is-active --quiet wg-quick@wg2");
  EXPECT_EQ(standins.calls("wg-quick").at(0).line(), "wg-quick strip wg2");
  // The running peers are read first: those the file no longer names are counted as they go.
  EXPECT_EQ(standins.calls("wg").at(0).line(), "wg show wg2 dump");
  EXPECT_EQ(standins.calls("wg").at(1).line().rfind("wg syncconf wg2 /dev/fd/", 0), 0u);
  standins.reply("wg", {.status = 1});
  EXPECT_FALSE(wg_instance_apply_conf("wg2"));

  standins.clear_calls();
  standins.reply("systemctl", {.status = 3});
  EXPECT_TRUE(wg_instance_apply_conf("wg2"));  // a failed start is not detected
  EXPECT_EQ(standins.lines(), (std::vector<std::string>{"systemctl is-active --quiet wg-quick@wg2",
                                                        "systemctl start wg-quick@wg2"}));
  EXPECT_EQ(log_text(), "");
}

TEST_F(WgInstanceConfigTest, LivePeerChanges) {
  testing::Standins standins({"wg", "systemctl"});
  EXPECT_FALSE(wg_instance_set_peer("wg2", "", "10.66.0.2"));
  EXPECT_FALSE(wg_instance_set_peer("wg2", "K=", ""));
  EXPECT_FALSE(wg_instance_remove_peer("wg2", ""));
  EXPECT_TRUE(standins.calls().empty());
  standins.reply("wg", {.status = 1});  // the status does not count
  EXPECT_TRUE(wg_instance_set_peer("wg2", " K= ", "10.66.0.2"));
  EXPECT_TRUE(wg_instance_set_peer("wg2", "K=", "10.66.0.2/24"));
  EXPECT_TRUE(wg_instance_remove_peer("wg2", "K="));
  EXPECT_TRUE(wg_instance_restart("wg2"));
  EXPECT_EQ(standins.lines(), (std::vector<std::string>{
                                  "wg set wg2 peer K= allowed-ips 10.66.0.2/32",
                                  "wg set wg2 peer K= allowed-ips 10.66.0.2/24",
                                  "wg set wg2 peer K= remove", "systemctl restart wg-quick@wg2"}));
}

}  // namespace
}  // namespace tarvo::wireguard
