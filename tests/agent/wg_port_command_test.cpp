// The agent's wg_instance_update_port through its command registry under a temporary root,
// with recording stand-ins for wg and systemctl: both configuration files rewritten, then the
// running interface given the port or the unit restarted; a name or port that is not valid, or
// an instance without files, fails before anything is written or run.
#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "agent/port_commands.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace {

using pyjson::Json;
using Lines = std::vector<std::string>;

// The two fixtures differ on purpose: this one already has a ListenPort line, so the command must
// replace it in place, while kBase has none, so the line must be inserted between Address and
// PrivateKey.
constexpr const char* kConf =
    "[Interface]\nAddress = 10.202.0.1/16\nListenPort = 51822\nPrivateKey = k\n\n[Peer]\n"
    "PublicKey = p\nAllowedIPs = 10.202.0.2/32\n";
constexpr const char* kBase = "[Interface]\nAddress = 10.202.0.1/16\nPrivateKey = k\n";

class WgPortCommandTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    add_port_commands(commands_);
    standins_.install(std::vector<std::string>{"wg", "systemctl"});
    root_.write("/etc/wireguard/wg2.conf", kConf, 0600);
    root_.write("/etc/wireguard/wg2_base.conf", kBase, 0600);
  }
  // The port is passed as Json, not int, so that tests can also send a string, null or an
  // out-of-range number.
  Json run(const Json& port, const Json& instance = "wg2") {
    return commands_.run(
        {{"command", "wg_instance_update_port"}, {"instance", instance}, {"port", port}});
  }
  CommandRegistry commands_;
  testing::Standins standins_;
};

TEST_F(WgPortCommandTest, RunningInterfaceTakesThePortAtOnce) {
  // A successful "wg show wg2" is what marks the interface as running; the command then goes on to
  // "wg set" and leaves systemctl alone.
  standins_.reply_to("wg", {"show", "wg2"}, {.out = "interface: wg2\n"});
  Json result = run(51830);
  EXPECT_EQ(result["success"], true) << result.dump();
  // Only the five port digits are swapped in the expected text, so the comparison also proves that
  // the key and the [Peer] section survive byte for byte.
  std::string conf = kConf;
  conf.replace(conf.find("51822"), 5, "51830");
  EXPECT_EQ(root_.read("/etc/wireguard/wg2.conf"), conf);
  EXPECT_EQ(root_.read("/etc/wireguard/wg2_base.conf"),
            "[Interface]\nAddress = 10.202.0.1/16\nListenPort = 51830\nPrivateKey = k\n");
  // The file holds the private key, so rewriting it must not widen its mode.
  EXPECT_EQ(root_.mode("/etc/wireguard/wg2.conf"), 0600);
  EXPECT_EQ(standins_.lines(), (Lines{"wg show wg2", "wg set wg2 listen-port 51830"}));

  // wg set refused: the command fails (the files are written).
  standins_.clear_calls();
  standins_.reply_to("wg", {"set"}, {.status = 1, .err = "Address in use\n"});
  // The port is a string here: decimal text is accepted like a number.
  result = run("51831");
  EXPECT_EQ(result, Json({{"success", false},
                          {"message", "wg set wg2 listen-port 51831 failed: Address in use"}}));
  EXPECT_NE(root_.read("/etc/wireguard/wg2.conf").find("ListenPort = 51831"), std::string::npos);
}

TEST_F(WgPortCommandTest, StoppedInterfaceIsRestartedByItsUnit) {
  standins_.reply_to("wg", {"show"}, {.status = 1, .err = "Unable to access interface\n"});
  // With only the base file left, the update still succeeds: one of the two files is enough, and
  // the absent one must not be created.
  std::filesystem::remove(root_.path("/etc/wireguard/wg2.conf"));
  EXPECT_EQ(run(51840)["success"], true);
  EXPECT_EQ(root_.read("/etc/wireguard/wg2_base.conf"),
            "[Interface]\nAddress = 10.202.0.1/16\nListenPort = 51840\nPrivateKey = k\n");
  EXPECT_FALSE(root_.exists("/etc/wireguard/wg2.conf"));
  EXPECT_EQ(standins_.lines(), (Lines{"wg show wg2", "systemctl restart wg-quick@wg2"}));

  // This covers systemctl whatever its arguments, so the restart fails and the command must report
  // that.
  standins_.reply("systemctl", {.status = 1, .err = "failed\n"});
  EXPECT_EQ(run(51841)["success"], false);
}

TEST_F(WgPortCommandTest, BadValuesFailBeforeAnythingRuns) {
  struct Case {
    Json instance, port;
    const char* message;
  };
  // The long name has 18 characters, over Linux's 15 for an interface; 0 and 65536 lie just
  // outside 1 to 65535. wg3 is a valid name that fails only for want of files.
  const Case cases[] = {
      {"wg2; reboot", 51830, "Invalid instance name"},
      {"../wg2", 51830, "Invalid instance name"},
      {"wg1234567890123456", 51830, "Invalid instance name"},
      {5, 51830, "Invalid instance name"},
      {"wg2", 0, "Invalid port"},
      {"wg2", 65536, "Invalid port"},
      {"wg2", "abc", "Invalid port"},
      {"wg2", nullptr, "Invalid port"},
      {"wg3", 51830, "/etc/wireguard/wg3.conf not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance.dump() + " " + c.port.dump());
    EXPECT_EQ(run(c.port, c.instance), Json({{"success", false}, {"message", c.message}}));
  }
  // Checked once after the loop, so a write or a call made by any of the cases would show here.
  EXPECT_EQ(root_.read("/etc/wireguard/wg2.conf"), kConf);
  EXPECT_TRUE(standins_.calls().empty());
}

}  // namespace
}  // namespace tarvo::agent
