/*
 * Checks the figures behind the agent's status: WireGuard keys taken from configuration text or
 * derived from a private key, and the use of CPU, memory and disk. The parsing and arithmetic are
 * tested on plain strings, and the last test runs the measuring functions against the host and
 * then against paths under a temporary root. Input that cannot be used yields a value, not an
 * error: an empty key, no CPU sample, or a use of 0.
 */
#include "agent/status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/crypto.hpp"
#include "base/proc.hpp"
#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace {

TEST(AgentStatusTest, PrivateKeyLineOfAConfiguration) {
  struct Case {
    const char* text;
    const char* value;
  };
  // The name matches in any letter case, the first match wins and blanks inside the value are
  // dropped, so "  a b=" gives "ab=". The split is at the first equals sign only, which keeps the
  // padding in "k=x=". A longer name, a commented line or a line without an equals sign is no
  // match.
  for (const Case& c : {
           Case{"[Interface]\nPrivateKey = abc=\n", "abc="},
           Case{"[Interface]\r\n\tprivatekey=  a b=\r\nPrivateKey = second\n", "ab="},
           Case{"# PrivateKey = commented\nPrivateKeyFile = x\nPrivateKey\n", ""},
           Case{"PRIVATEKEY = k=x=", "k=x="},
           Case{"", ""},
       }) {
    EXPECT_EQ(wg_config_private_key(c.text), c.value) << c.text;
  }
}

TEST(AgentStatusTest, PublicKeyOfPrivateKeyText) {
  std::string private_key = crypto::generate_wg_private_key();
  EXPECT_EQ(wg_public_of_private(" " + private_key + "\n"), *crypto::wg_public_key(private_key));
  // A base64 WireGuard key has 44 characters; one short, it has no public key.
  EXPECT_EQ(wg_public_of_private(private_key.substr(1)), "");
  EXPECT_EQ(wg_public_of_private(""), "");
}

TEST(AgentStatusTest, CpuUseBetweenTwoStatSamples) {
  auto before = cpu_times("cpu  100 20 80 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(before);
  // 100 + 20 + 80 + 700 + 100 = 1000, and the idle part is idle plus iowait, 700 + 100. The cpu0
  // line adds nothing.
  EXPECT_DOUBLE_EQ(before->total, 1000);
  EXPECT_DOUBLE_EQ(before->idle, 800);
  struct Case {
    const char* stat;
    double percent;
  };
  // The result is the busy share of the growth in total. The last case grows by 2, of which 1 is
  // idle, hence 50. A total that stands still or falls, as from 1000 to 950, gives 0 instead of a
  // division by zero or a meaningless share.
  for (const Case& c : {
           Case{"cpu  200 20 80 800 100 0 0 0 0 0\n", 50},  // 100 busy of 200
           Case{"cpu  100 20 80 1100 100 0 0 0\n", 0},      // idle only
           Case{"cpu  150 20 80 700 100 10 10 30 5 5\n", 100},
           Case{"cpu  100 20 80 700 100\n", 0},  // no time passed
           Case{"cpu  50 20 80 700 100\n", 0},   // counters went back
           Case{"cpu  101 20 80 701 100 0 0 0\n", 50},
       }) {
    auto after = cpu_times(c.stat);
    ASSERT_TRUE(after) << c.stat;
    EXPECT_DOUBLE_EQ(cpu_use_between(*before, *after), c.percent) << c.stat;
  }
  for (const char* bad : {"", "intr 5\n", "cpu0 1 2 3 4\n", "cpu  1 2 x 4\n"}) {
    EXPECT_FALSE(cpu_times(bad)) << bad;
  }
}

class AgentProcTest : public testing::TempRootTest {};

TEST_F(AgentProcTest, ResourceUsageOfTheHostAndOfAFixtureProc) {
  // The host's own figures, whatever TARVO_ROOT says: a spinning thread makes the CPU busy.
  std::atomic<bool> spin{true};
  std::thread busy([&spin] {
    // volatile keeps the compiler from dropping a loop whose result nobody reads.
    volatile unsigned long n = 0;
    while (spin) n = n + 1;
  });
  double cpu = cpu_percent();
  // Has to come before the join, which would otherwise wait forever.
  spin = false;
  busy.join();
  EXPECT_GT(cpu, 0);
  EXPECT_LE(cpu, 100);
  EXPECT_GT(ram_percent(), 0);
  EXPECT_LE(ram_percent(), 100);
  // df's own figure for "/" (rounded up to a whole percent).
  auto df = proc::run({"df", "--output=pcent", "/"}, {.timeout = 10});
  ASSERT_TRUE(df.ok()) << df.err;
  // Skips df's heading line; stod passes over the leading blanks and stops at the percent sign.
  double df_percent = std::stod(df.out.substr(df.out.find('\n') + 1));
  EXPECT_NEAR(disk_percent(), df_percent, 1.0);

  // A fixture folder in place of /proc.
  std::string proc = root_.path("/fixture-proc");
  root_.write("/fixture-proc/stat", "cpu  1 2 3 4\ncpu0 1 2 3 4\n");
  root_.write("/fixture-proc/meminfo",
              "MemTotal:        8000000 kB\nMemFree:  100 kB\nMemAvailable:    6000000 kB\n");
  // (8000000 - 6000000) / 8000000 is 25%. Counting from MemFree would give nearly 100.
  EXPECT_DOUBLE_EQ(ram_percent(proc), 25);
  EXPECT_DOUBLE_EQ(cpu_percent(proc, 1), 0);  // nothing moved between the two reads
  EXPECT_EQ(ram_percent(root_.path("/missing")), 0);
  EXPECT_EQ(cpu_percent(root_.path("/missing"), 1), 0);
  EXPECT_EQ(disk_percent(root_.path("/missing")), 0);
}

}  // namespace
}  // namespace tarvo::agent
