// The relay plumbing run for real, with Debian's ip, iptables and sysctl, in a network namespace
// of the test's own (made with unshare(CLONE_NEWNET), which needs root; skipped elsewhere), and
// in a mount namespace whose /etc/hosts is the test's: Debian's two localhost lines and a relay
// name listed on three lines for two addresses.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "relays/rows.hpp"
#include "router/relays/plumbing.hpp"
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
    // Joining a mount namespace again moves the process's root and working folder to that
    // namespace's own: TearDown puts back these, which differ from it under chroot.
    own_root_ = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    own_cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    root().write("/hosts",
                 "127.0.0.1 localhost\n"
                 "::1 localhost ip6-localhost ip6-loopback\n"
                 "127.0.240.4 edge-c.test\n"
                 "127.0.240.3 edge-c.test\n"
                 "127.0.240.4 edge-c.test\n");
    host_mntns_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (host_mntns_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "no private mount namespace can be made here";
    }
    in_private_mounts_ = true;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(root().path("/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "the test's /etc/hosts cannot be mounted here";
    }
    const int64_t a = relay("edge-a", "127.0.240.1");
    const int64_t b = relay("edge-b", "localhost");
    const int64_t c = relay("edge-c", "edge-c.test");
    const int64_t in = inbound("vless-in");
    tunnel(a, 443, 28000, in);
    tunnel(a, 8443, 28001, in);
    tunnel(a, 2053, std::nullopt, in);
    tunnel(b, 443, 28002, in);
    tunnel(c, 443, 28003, in);
  }
  void TearDown() override {
    if (in_private_mounts_ && ::setns(host_mntns_, CLONE_NEWNS) == 0) {
      EXPECT_EQ(::fchdir(own_root_), 0);
      EXPECT_EQ(::chroot("."), 0);
      EXPECT_EQ(::fchdir(own_cwd_), 0);
    }
    for (int fd : {host_mntns_, own_root_, own_cwd_}) {
      if (fd >= 0) ::close(fd);
    }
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
        "-A " + kBridge + " -s 127.0.240.3/32 -p tcp -m tcp --dport 28003 -j ACCEPT",
        "-A " + kBridge + " -s 127.0.240.4/32 -p tcp -m tcp --dport 28003 -j ACCEPT",
        "-A " + kBridge + " -p tcp -m tcp --dport 28003 -j DROP",
    };
  }

  // The teardown's unit commands and the rule save would reach the host.
  testing::Standins standins_{{"systemctl", "netfilter-persistent"}};
  int host_netns_ = -1;
  int host_mntns_ = -1;
  int own_root_ = -1;
  int own_cwd_ = -1;
  bool in_private_ = false;
  bool in_private_mounts_ = false;
};

TEST_P(RoutingRelayPlumbingNetnsTest, EachHostStandsForItsDistinctIpv4Addresses) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"127.0.240.1", {"127.0.240.1"}},
      {"localhost", {"127.0.0.1"}},
      {"edge-c.test", {"127.0.240.3", "127.0.240.4"}},
      {"no-such-relay.invalid", {}},
      {"::1", {}},
      {"-oProxyCommand=true", {}},
  };
  for (const auto& [host, addresses] : cases) {
    EXPECT_EQ(routing_relay_host_ipv4_addresses(host), addresses) << host;
  }
}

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
