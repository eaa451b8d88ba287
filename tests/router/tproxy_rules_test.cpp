// The transparent-proxy steering rules: the exact commands of a clear and of an apply against
// recording stand-ins, the jump removal loop, a failing step that is logged while the rest still
// runs, and the generated mangle rules loaded by the real iptables-restore --test inside a
// private network namespace.
#include "router/tproxy_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::router {
namespace {

using Lines = std::vector<std::string>;

core::RoutingRangeMapping mapping(const std::string& range_value) {
  core::RoutingRangeMapping m;
  m.range_value = range_value;
  m.target = "direct";
  return m;
}

const Lines kClear = {
    "ip rule del fwmark 4 lookup 104",
    "ip route del local default dev lo table 104",
    "iptables -t mangle -D PREROUTING -j TARVORT_PREROUTING",
    "iptables -t mangle -D FORWARD -j TARVORT_FORWARD",
    "iptables -t mangle -F TARVORT_DIVERT",
    "iptables -t mangle -F TARVORT_TPROXY",
    "iptables -t mangle -F TARVORT_PREROUTING",
    "iptables -t mangle -F TARVORT_OUTPUT",
    "iptables -t mangle -F TARVORT_FORWARD",
    "iptables -t mangle -X TARVORT_DIVERT",
    "iptables -t mangle -X TARVORT_TPROXY",
    "iptables -t mangle -X TARVORT_PREROUTING",
    "iptables -t mangle -X TARVORT_OUTPUT",
    "iptables -t mangle -X TARVORT_FORWARD",
};

const Lines kFixedSetup = {
    "sysctl -w net.ipv4.ip_forward=1",
    "ip rule add fwmark 4 lookup 104 pref 2000",
    "ip route add local default dev lo table 104",
    "iptables -t mangle -N TARVORT_DIVERT",
    "iptables -t mangle -A TARVORT_DIVERT -j MARK --set-mark 4",
    "iptables -t mangle -A TARVORT_DIVERT -j ACCEPT",
    "iptables -t mangle -N TARVORT_TPROXY",
    "iptables -t mangle -A TARVORT_TPROXY -p tcp -j TPROXY --on-port 12770 --on-ip 127.0.0.1 "
    "--tproxy-mark 4",
    "iptables -t mangle -A TARVORT_TPROXY -p udp -j TPROXY --on-port 12770 --on-ip 127.0.0.1 "
    "--tproxy-mark 4",
    "iptables -t mangle -N TARVORT_PREROUTING",
    "iptables -t mangle -A TARVORT_PREROUTING -p tcp -m socket -j TARVORT_DIVERT",
    "iptables -t mangle -A TARVORT_PREROUTING -m addrtype --dst-type LOCAL -j RETURN",
    "iptables -t mangle -N TARVORT_OUTPUT",
    "iptables -t mangle -A TARVORT_OUTPUT -m addrtype --dst-type LOCAL -j RETURN",
    "iptables -t mangle -N TARVORT_FORWARD",
};

Lines range_lines(const std::string& range) {
  return {"iptables -t mangle -A TARVORT_PREROUTING -s " + range + " -j TARVORT_TPROXY",
          "iptables -t mangle -A TARVORT_FORWARD -p tcp -s " + range +
              " --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"};
}

Lines joined(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class RoutingTproxyRulesTest : public tarvo::testing::TempRootTest {
 protected:
  void SetUp() override {
    log::setup_panel_log(root_.path("/panel.log"));
    // Nothing laid: each jump's first removal fails, as on a clean machine.
    standins_.reply_to("iptables", {"-t", "mangle", "-D"}, {1, "", "No chain/target/match\n"});
  }
  void TearDown() override { log::reset_for_tests(); }

  tarvo::testing::Standins standins_{{"iptables", "ip", "sysctl", "netfilter-persistent"}};
};

TEST_F(RoutingTproxyRulesTest, ApplyClearsThenLaysEachRangeInListOrderThenSaves) {
  const Lines jumps = {"iptables -t mangle -I PREROUTING -j TARVORT_PREROUTING",
                       "iptables -t mangle -I FORWARD -j TARVORT_FORWARD"};
  const Lines save = {"netfilter-persistent save"};
  struct Case {
    const char* name;
    std::vector<std::string> ranges;
    Lines expected;
  };
  for (const Case& c : std::vector<Case>{
           {"no range: only the clear and the save", {}, joined({kClear, save})},
           {"one range, exactly as stored",
            {"10.8.0.1/24"},
            joined({kClear, kFixedSetup, range_lines("10.8.0.1/24"), jumps, save})},
           {"two ranges keep their order",
            {"10.9.0.0/24", "10.8.0.0/24"},
            joined({kClear, kFixedSetup, range_lines("10.9.0.0/24"), range_lines("10.8.0.0/24"),
                    jumps, save})},
       }) {
    SCOPED_TRACE(c.name);
    standins_.clear_calls();
    std::vector<core::RoutingRangeMapping> mappings;
    for (const std::string& range : c.ranges) mappings.push_back(mapping(range));
    routing_apply_iptables_rules(mappings);
    EXPECT_EQ(standins_.lines(), c.expected);
  }
  // Nothing failed on the way, so nothing was logged.
  EXPECT_EQ(root_.read("/panel.log").find("setup step failed"), std::string::npos);
}

TEST_F(RoutingTproxyRulesTest, ClearRemovesEveryCopyOfAJumpUpToTwenty) {
  auto removals = [&](const std::string& builtin) {
    return std::ranges::count(standins_.lines(),
                              "iptables -t mangle -D " + builtin + " -j TARVORT_" + builtin);
  };
  // Three copies of the PREROUTING jump: three removals succeed and the fourth ends the loop.
  for (int i = 0; i < 3; ++i) standins_.queue("iptables", {});
  routing_clear_iptables_rules();
  EXPECT_EQ(removals("PREROUTING"), 4);
  EXPECT_EQ(removals("FORWARD"), 1);

  // A removal that always succeeds stops at twenty.
  standins_.clear_calls();
  standins_.reply_to("iptables", {"-t", "mangle", "-D"}, {});
  routing_clear_iptables_rules();
  EXPECT_EQ(removals("PREROUTING"), ROUTING_TPROXY_JUMP_DELETES);
  EXPECT_EQ(removals("FORWARD"), ROUTING_TPROXY_JUMP_DELETES);
}

TEST_F(RoutingTproxyRulesTest, FailingStepIsLoggedAndTheRestStillRuns) {
  standins_.reply_to("ip", {"rule", "add"}, {2, "", "RTNETLINK answers: File exists\n"});
  standins_.reply_to("iptables", {"-t", "mangle", "-A", "TARVORT_PREROUTING", "-s"},
                     {2, "", "host/network `fd00::' not found\n"});
  standins_.reply("netfilter-persistent", {1, "", "save failed\n"});
  routing_apply_iptables_rules({mapping("fd00::/64"), mapping("10.8.0.0/24")});
  const Lines lines = standins_.lines();
  EXPECT_EQ(lines.size(), kClear.size() + kFixedSetup.size() + 4 + 2 + 1);
  EXPECT_EQ(lines.back(), "netfilter-persistent save");
  const std::string log = root_.read("/panel.log");
  EXPECT_NE(log.find("routing iptables setup step failed: ip rule add fwmark 4 lookup 104 pref "
                     "2000: RTNETLINK answers: File exists"),
            std::string::npos);
  EXPECT_NE(log.find("routing iptables setup step failed: iptables -t mangle -A TARVORT_PREROUTING "
                     "-s fd00::/64 -j TARVORT_TPROXY: host/network"),
            std::string::npos);
  // The clear's failures and the save's are not logged.
  EXPECT_EQ(log.find("-D PREROUTING"), std::string::npos);
  EXPECT_EQ(log.find("netfilter-persistent"), std::string::npos);
}

// The mangle commands of a set-up as an iptables-restore file.
std::string restore_file(const std::vector<std::vector<std::string>>& commands) {
  std::string chains, rules;
  for (const std::vector<std::string>& argv : commands) {
    if (argv[0] != "iptables") continue;
    EXPECT_EQ(argv[1] + " " + argv[2], "-t mangle");
    if (argv[3] == "-N") {
      chains += ":" + argv[4] + " - [0:0]\n";
      continue;
    }
    std::string line;
    for (size_t i = 3; i < argv.size(); ++i) line += (i > 3 ? " " : "") + argv[i];
    rules += line + "\n";
  }
  return "*mangle\n" + chains + rules + "COMMIT\n";
}

TEST(RoutingTproxyRulesKernel, GeneratedRulesLoadInAPrivateNetworkNamespace) {
  if (!proc::run({"unshare", "-rn", "true"}, {.timeout = 10}).ok())
    GTEST_SKIP() << "this machine cannot make a private network namespace (unshare -rn)";
  if (!proc::on_path("iptables-restore")) GTEST_SKIP() << "iptables-restore is not installed";
  auto load = [](const std::string& text) {
    return proc::run({"unshare", "-rn", "iptables-restore", "--test"},
                     {.input = text, .timeout = 30});
  };
  const std::string good =
      restore_file(routing_tproxy_setup_commands({"10.8.0.0/24", "192.168.7.9/16"}));
  proc::Result r = load(good);
  EXPECT_TRUE(r.ok()) << good << r.err;
  // The check is real: a range the IPv4 tools cannot take is refused.
  r = load(restore_file(routing_tproxy_setup_commands({"fd00::/64"})));
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace tarvo::router
