// The relay plumbing run for real, with Debian's ip, iptables and sysctl, in a network namespace
// of the test's own (made with unshare(CLONE_NEWNET), which needs root; skipped elsewhere).
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "relay_rows.hpp"
#include "router/routing_relay_plumbing.hpp"
#include "support/standins.hpp"

namespace tarvo::router {
namespace {

std::vector<std::string> output_lines(const std::vector<std::string>& argv) {
  proc::Result r = proc::run(argv);
  EXPECT_TRUE(r.ok()) << argv.front() << ": " << r.err;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(r.out.substr(start, end - start));
  }
  return lines;
}

std::vector<std::string> chain(const std::string& name, const std::string& table = "filter") {
  return output_lines({"iptables", "-t", table, "-S", name});
}

const std::string kBridge = "TARVO_RELAY_BRIDGE";

class RoutingRelayPlumbingNetnsTest : public RelayRowsTest {
 protected:
  void SetUp() override {
    RelayRowsTest::SetUp();
    if (IsSkipped()) return;
    if (!proc::on_path("iptables") || ::getpwnam("haproxy") == nullptr) {
      GTEST_SKIP() << "needs iptables and the haproxy user (scripts/packages.sh)";
    }
    host_netns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (host_netns_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "no private network namespace can be made here (needs root)";
    }
    in_private_ = true;
    const int64_t a = relay("edge-a", "127.0.240.1");
    const int64_t b = relay("edge-b", "localhost");
    const int64_t in = inbound("vless-in");
    tunnel(a, 443, 28000, in);
    tunnel(a, 8443, 28001, in);
    tunnel(a, 2053, std::nullopt, in);
    tunnel(b, 443, 28002, in);
  }
  void TearDown() override {
    if (in_private_) ::setns(host_netns_, CLONE_NEWNET);
    if (host_netns_ >= 0) ::close(host_netns_);
    RelayRowsTest::TearDown();
  }
  std::vector<std::string> bridge_rules() {
    return {
        "-N " + kBridge,
        "-A " + kBridge + " -s 127.0.240.1/32 -p tcp -m tcp --dport 28000 -j ACCEPT",
        "-A " + kBridge + " -p tcp -m tcp --dport 28000 -j DROP",
        "-A " + kBridge + " -s 127.0.240.1/32 -p tcp -m tcp --dport 28001 -j ACCEPT",
        "-A " + kBridge + " -p tcp -m tcp --dport 28001 -j DROP",
        "-A " + kBridge + " -s 127.0.0.1/32 -p tcp -m tcp --dport 28002 -j ACCEPT",
        "-A " + kBridge + " -p tcp -m tcp --dport 28002 -j DROP",
    };
  }

  // The teardown's unit commands and the rule save would reach the host.
  testing::Standins standins_{{"systemctl", "netfilter-persistent"}};
  int host_netns_ = -1;
  bool in_private_ = false;
};

TEST_P(RoutingRelayPlumbingNetnsTest, ReassertTwiceLeavesOneCopyOfEverything) {
  routing_relay_reassert_kernel_plumbing(database());
  routing_relay_reassert_kernel_plumbing(database());

  EXPECT_EQ(output_lines({"sysctl", "-n", "net.ipv4.ip_nonlocal_bind"}),
            std::vector<std::string>{"1"});
  std::vector<std::string> rules = output_lines({"ip", "rule", "show", "fwmark", "20"});
  EXPECT_EQ(rules, std::vector<std::string>{"2001:\tfrom all fwmark 0x14 lookup 120"});
  EXPECT_EQ(output_lines({"ip", "route", "show", "table", "120"}),
            std::vector<std::string>{"local default dev lo scope host "});
  const std::string uid = std::to_string(::getpwnam("haproxy")->pw_uid);
  EXPECT_EQ(chain("OUTPUT", "mangle"),
            (std::vector<std::string>{
                "-P OUTPUT ACCEPT",
                "-A OUTPUT -j CONNMARK --restore-mark --nfmask 0xffffffff --ctmask 0xffffffff",
                "-A OUTPUT -m owner --uid-owner " + uid + " -j MARK --set-xmark 0x14/0xffffffff",
            }));
  EXPECT_EQ(
      chain("PREROUTING", "mangle"),
      (std::vector<std::string>{"-P PREROUTING ACCEPT",
                                "-A PREROUTING -i lo -j CONNMARK --set-xmark 0x14/0xffffffff"}));
  EXPECT_EQ(chain("INPUT"),
            (std::vector<std::string>{"-P INPUT ACCEPT", "-A INPUT -j " + kBridge}));
  EXPECT_EQ(chain(kBridge), bridge_rules());
}

TEST_P(RoutingRelayPlumbingNetnsTest, AJumpOrChainRemovedByHandComesBack) {
  routing_relay_sync_bridge_firewall(database());
  // The jump removed, another rule at the head of INPUT: the jump goes back before it.
  ASSERT_TRUE(proc::run({"iptables", "-D", "INPUT", "-j", kBridge}).ok());
  ASSERT_TRUE(proc::run({"iptables", "-I", "INPUT", "-p", "udp", "-j", "ACCEPT"}).ok());
  routing_relay_sync_bridge_firewall(database());
  EXPECT_EQ(chain("INPUT"), (std::vector<std::string>{"-P INPUT ACCEPT", "-A INPUT -j " + kBridge,
                                                      "-A INPUT -p udp -j ACCEPT"}));
  // The chain deleted altogether.
  ASSERT_TRUE(proc::run({"iptables", "-D", "INPUT", "-j", kBridge}).ok());
  ASSERT_TRUE(proc::run({"iptables", "-F", kBridge}).ok());
  ASSERT_TRUE(proc::run({"iptables", "-X", kBridge}).ok());
  routing_relay_sync_bridge_firewall(database());
  EXPECT_EQ(chain("INPUT")[1], "-A INPUT -j " + kBridge);
  EXPECT_EQ(chain(kBridge), bridge_rules());
}

TEST_P(RoutingRelayPlumbingNetnsTest, TeardownLeavesTheEmptyChainLinked) {
  routing_relay_reassert_kernel_plumbing(database());
  routing_relay_teardown_panel_side();
  EXPECT_TRUE(output_lines({"ip", "rule", "show", "fwmark", "20"}).empty());
  EXPECT_TRUE(output_lines({"ip", "route", "show", "table", "120"}).empty());
  EXPECT_EQ(chain("OUTPUT", "mangle"), std::vector<std::string>{"-P OUTPUT ACCEPT"});
  EXPECT_EQ(chain("PREROUTING", "mangle"), std::vector<std::string>{"-P PREROUTING ACCEPT"});
  EXPECT_EQ(chain("INPUT"),
            (std::vector<std::string>{"-P INPUT ACCEPT", "-A INPUT -j " + kBridge}));
  EXPECT_EQ(chain(kBridge), std::vector<std::string>{"-N " + kBridge});
  EXPECT_EQ(standins_.lines(), (std::vector<std::string>{"systemctl stop tarvo-relay-haproxy",
                                                         "systemctl disable tarvo-relay-haproxy",
                                                         "netfilter-persistent save"}));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RoutingRelayPlumbingNetnsTest,
                         ::testing::Values(db::Engine::sqlite), testing::engine_name);

}  // namespace
}  // namespace tarvo::router
