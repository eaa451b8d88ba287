// Whether a port may be given to a sub-admin (every refusal in its order, on both engines, with
// the panel's unit file and PANEL_PORT), and the firewall redirect of a sub-admin's port onto the
// panel's port through recording stand-ins for iptables, ufw and netfilter-persistent.
#include "web/settings/port_forwards.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/schema_upkeep.hpp"
#include "support/db_engines.hpp"
#include "support/output.hpp"
#include "support/standins.hpp"
#include "users/sub_admin_rows.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// Each test starts with 8090 as the panel port in the unit, 2096 as the subscription port in the
// settings and no PANEL_PORT in the environment.
class PortForwardsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to leave by
    // itself before it touches the database.
    if (IsSkipped()) return;
    ::unsetenv("PANEL_PORT");
    core::create_all_tables(database());
    // The port is stored as text here, while the cases below ask for it as the number 2096; the
    // two must still match.
    root().write("/root/settings.json", R"({"subscription_port": "2096"})");
    // TZ shares the line with the port, so the port has to be picked out of several assignments.
    unit("[Service]\nEnvironment=PANEL_PORT=8090 TZ=Asia/Tehran\n");
  }
  void TearDown() override {
    ::unsetenv("PANEL_PORT");
    // PANEL_PORT belongs to the whole process, so it is cleared before the base cleans up and
    // cannot leak into the next test.
    EngineTest::TearDown();
  }
  // Replaces the whole unit, so a test can move or drop the panel port halfway through.
  void unit(const std::string& text) {
    root().write("/etc/systemd/system/tarvocore.service", text);
  }

  testing::Standins standins_{{"iptables", "ufw", "netfilter-persistent"}};
};

TEST_P(PortForwardsTest, EveryRefusalOfAPortInItsOrder) {
  // One sub-admin holds both kinds of port, which shows that the refusal names the owner and which
  // of the two ports clashes.
  const int64_t shop = users::testing::store_sub_admin(database(), "shop", [](core::SubAdmin& s) {
                         s.panel_port = 9001;
                         s.subscription_port = 9002;
                       }).id;
  struct Case {
    // Json, because the port may arrive as a number, a text or something else entirely, and
    // conversion follows Python's int().
    Json port;
    // The id of the sub-admin whose own ports do not count as taken: with shop given here, 9001
    // and 9002 are free again.
    std::optional<int64_t> ignore;
    bool ok;
    const char* message;
  };
  // The rows go from conversion to range, reserved ports, the main panel's two ports and then
  // other sub-admins. Conversion comes first, so " 53 " is stripped to 53 and 1194.7 is cut to
  // 1194 before they meet the reserved list.
  const Case cases[] = {
      {"abc", {}, false, "Validation error: invalid literal for int() with base 10: 'abc'"},
      {Json::array(),
       {},
       false,
       "Validation error: int() argument must be a string, a bytes-like object or a real number, "
       "not 'list'"},
      {0, {}, false, "Validation error: Port must be between 1 and 65535."},
      {-1, {}, false, "Validation error: Port must be between 1 and 65535."},
      {65536, {}, false, "Validation error: Port must be between 1 and 65535."},
      {"99999", {}, false, "Validation error: Port must be between 1 and 65535."},
      {22, {}, false, "Port 22 is reserved system port."},
      {" 53 ", {}, false, "Port 53 is reserved system port."},
      {1194.7, {}, false, "Port 1194 is reserved system port."},
      {"12770", {}, false, "Port 12770 is reserved system port."},
      {8090, {}, false, "This port is currently used as Main Panel Port."},
      {2096, {}, false, "This port is currently used as Main Subscription Port."},
      {9001, {}, false, "Port 9001 is already taken by sub-admin 'shop' (Panel)."},
      {"9002", {}, false, "Port 9002 is already taken by sub-admin 'shop' (Sub)."},
      {9001, shop, true, nullptr},
      {9002, shop, true, nullptr},
      {65535, {}, true, nullptr},
      {1, {}, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pyjson::dumps(c.port));
    auto [ok, message] = is_port_available(database(), c.port, c.ignore);
    EXPECT_EQ(ok, c.ok);
    // A null message stands for nullopt and must be turned into it here, since a std::string
    // cannot be built from a null pointer.
    EXPECT_EQ(message, c.message ? std::optional<std::string>(c.message) : std::nullopt);
  }
}

TEST_P(PortForwardsTest, TheMainPanelPortComesFromTheEnvironmentFirstThenTheUnit) {
  ::setenv("PANEL_PORT", "8443", 1);
  EXPECT_EQ(is_port_available(database(), 8443).second,
            "This port is currently used as Main Panel Port.");
  // The unit still says 8090, but once the environment names another port the unit's value no
  // longer blocks anything.
  EXPECT_TRUE(is_port_available(database(), 8090).first);
  ::setenv("PANEL_PORT", "x1", 1);
  // A bad environment value does not fall back to the unit: the check for 8090 ends in the
  // conversion error of x1, not in the "Main Panel Port" refusal.
  EXPECT_EQ(is_port_available(database(), 8090).second,
            "Validation error: invalid literal for int() with base 10: 'x1'");
  ::unsetenv("PANEL_PORT");
  unit("[Service]\nExecStart=/opt/tarvocore --port 7000\n");
  // With no PANEL_PORT in the environment or the unit, the word after --port in ExecStart is used.
  EXPECT_EQ(main_panel_port(), 7000);
  unit("[Service]\n");
  // If the panel port cannot be found, the port is refused, because a clash with the panel could
  // not be ruled out.
  EXPECT_EQ(is_port_available(database(), 8090).second,
            "Validation error: Error reading service file: Could not determine panel port from "
            "service file");
}

TEST_P(PortForwardsTest, AnAddClearsTheSourcePortThenAddsThreeRulesAndSaves) {
  // One rule of the port shows in the first listing of nat PREROUTING.
  standins_.queue("iptables", {.out = "Chain PREROUTING (policy ACCEPT)\n"
                                      "num  target  prot opt source  destination\n"
                                      "1    REDIRECT  tcp  --  0.0.0.0/0  0.0.0.0/0  tcp "
                                      "dpt:9001 redir ports 8090\n"});
  const std::string printed =
      testing::printed([&] { manage_single_port_forward(database(), "add", "9001", "8090"); });
  // Deleting by number shifts the rules behind it, so PREROUTING is listed again after the delete
  // until no rule of the port is left; then OUTPUT and INPUT are looked through. The state is
  // saved after the clearing and once more after the three adds. The OUTPUT rule on lo is needed
  // because connections from the machine itself do not pass PREROUTING.
  EXPECT_EQ(standins_.lines(),
            (std::vector<std::string>{
                "iptables -t nat -n -L PREROUTING --line-numbers",
                "iptables -t nat -D PREROUTING 1",
                "iptables -t nat -n -L PREROUTING --line-numbers",
                "iptables -t nat -n -L OUTPUT --line-numbers",
                "iptables -t filter -n -L INPUT --line-numbers",
                "ufw delete allow 9001/tcp",
                "netfilter-persistent save",
                "iptables -t nat -A PREROUTING -p tcp --dport 9001 -j REDIRECT --to-port 8090",
                "iptables -t nat -A OUTPUT -o lo -p tcp --dport 9001 -j REDIRECT --to-port 8090",
                "iptables -I INPUT -p tcp --dport 9001 -j ACCEPT",
                "netfilter-persistent save",
            }));
  EXPECT_EQ(printed, "Iptables: Added redirect 9001 -> 8090 (Input/Output/Prerouting)\n");
}

TEST_P(PortForwardsTest, ADeleteOnlyClearsAndAFailingRuleStopsTheSteps) {
  std::string printed =
      testing::printed([&] { manage_single_port_forward(database(), "delete", "9001", "8090"); });
  EXPECT_EQ(printed, "Iptables: Removed rules for 9001\n");
  std::vector<std::string> lines = standins_.lines();
  // Six calls: three listings that find nothing, the ufw delete, the clearing's save and the
  // closing save. The assertion also guards the indexing below.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "ufw delete allow 9001/tcp");
  EXPECT_EQ(lines[4], "netfilter-persistent save");

  // The same port on both sides: cleared and saved, nothing added or printed.
  standins_.clear_calls();
  printed =
      testing::printed([&] { manage_single_port_forward(database(), "add", "8090", "8090"); });
  // A redirect of 8090 onto itself would be pointless, so the add ends after the clearing.
  EXPECT_EQ(printed, "");
  EXPECT_EQ(standins_.lines().size(), 6u);
  EXPECT_EQ(standins_.lines().back(), "netfilter-persistent save");

  // Nothing for a source port that is not all digits.
  standins_.clear_calls();
  for (const char* port : {"", "-1", "90 01", "9001;reboot"})
    manage_single_port_forward(database(), "add", port, "8090");
  // The digit check comes before any command, so not even a listing is run.
  EXPECT_TRUE(standins_.calls().empty());

  // The OUTPUT redirect fails: no INPUT rule and no second save.
  standins_.reply_to("iptables", {"-t", "nat", "-A", "OUTPUT"}, {.status = 2});
  printed =
      testing::printed([&] { manage_single_port_forward(database(), "add", "9001", "8090"); });
  // The error is printed and does not leave the function; its text has the form of Python's
  // CalledProcessError, with the argument list in quotes.
  EXPECT_EQ(printed,
            "Error managing single iptables rule: Command '['iptables', '-t', 'nat', '-A', "
            "'OUTPUT', '-o', 'lo', '-p', 'tcp', '--dport', '9001', '-j', 'REDIRECT', "
            "'--to-port', '8090']' returned non-zero exit status 2.\n");
  lines = standins_.lines();
  // The failing command is the last one recorded, which proves that the steps after it were
  // dropped.
  EXPECT_EQ(lines.back(),
            "iptables -t nat -A OUTPUT -o lo -p tcp --dport 9001 -j REDIRECT --to-port 8090");
}

TEST_P(PortForwardsTest, TheSubscriptionPortGetsItsRedirectAndUfwRuleAfterTheInstall) {
  // A separate recorder keeps the install out of the counts taken from standins_.
  testing::Standins apt{{"apt-get"}};
  EXPECT_TRUE(manage_subscription_port_forwarding(database(), "2096", 8090));
  EXPECT_EQ(
      apt.lines(),
      (std::vector<std::string>{"apt-get install -y iptables-persistent netfilter-persistent"}));
  std::vector<std::string> lines = standins_.lines();
  // Indexes 0 to 4 are the clearing with its save, 5 to 7 the three iptables rules, 8 the ufw rule
  // and 9 the closing save.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[4], "netfilter-persistent save");
  EXPECT_EQ(lines[5],
            "iptables -t nat -A PREROUTING -p tcp --dport 2096 -j REDIRECT --to-port 8090");
  EXPECT_EQ(lines[7], "iptables -I INPUT -p tcp --dport 2096 -j ACCEPT");
  // A sub-admin's port gets no such ufw rule in the test above; here it follows the INPUT rule.
  EXPECT_EQ(lines[8], "ufw allow 2096/tcp");
  EXPECT_EQ(lines[9], "netfilter-persistent save");

  // No port: installed and saved only.
  standins_.clear_calls();
  EXPECT_TRUE(manage_subscription_port_forwarding(database(), "", 8090));
  // An empty port skips the clearing too: no listing and no ufw delete, and the call still counts
  // as a success.
  EXPECT_EQ(standins_.lines(), (std::vector<std::string>{"netfilter-persistent save"}));

  // A failing INPUT rule: the nat rules stay, no ufw rule, no save, false.
  standins_.clear_calls();
  standins_.reply_to("iptables", {"-I", "INPUT"}, {.status = 1});
  std::string printed;
  // Starts as true, so the false checked below must come from the call.
  bool ok = true;
  printed =
      testing::printed([&] { ok = manage_subscription_port_forwarding(database(), "2096", 8090); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(printed.starts_with("Error managing iptables: ")) << printed;
  EXPECT_EQ(standins_.lines().back(), "iptables -I INPUT -p tcp --dport 2096 -j ACCEPT");
  EXPECT_EQ(standins_.calls("ufw").size(), 1u);  // only the clearing's delete
}

// TEST_P bodies run through an instantiation, which this line supplies for both engines.
TARVO_ON_BOTH_ENGINES(PortForwardsTest);

}  // namespace
}  // namespace tarvo::web
