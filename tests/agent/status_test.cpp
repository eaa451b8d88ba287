#include "agent/status.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "support/temp_root.hpp"

namespace tarvo::agent {
namespace {

TEST(AgentStatusTest, PrivateKeyLineOfAConfiguration) {
  struct Case {
    const char* text;
    const char* value;
  };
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
  EXPECT_EQ(wg_public_of_private(private_key.substr(1)), "");
  EXPECT_EQ(wg_public_of_private(""), "");
}

class AgentProcTest : public testing::TempRootTest {};

TEST_F(AgentProcTest, ResourceUsageFromProc) {
  EXPECT_EQ(cpu_percent(), 0);  // no /proc under the root
  EXPECT_EQ(ram_percent(), 0);
  root_.write("/proc/loadavg", "1.50 0.80 0.40 2/300 12345\n");
  root_.write("/proc/stat", "cpu  1 2 3\ncpu0 1 2 3\ncpu1 1 2 3\ncpu2 1 2\ncpu3 1\nintr 5\n");
  root_.write("/proc/meminfo",
              "MemTotal:        8000000 kB\nMemFree:  100 kB\nMemAvailable:    6000000 kB\n");
  EXPECT_DOUBLE_EQ(cpu_percent(), 37.5);
  EXPECT_DOUBLE_EQ(ram_percent(), 25);
  root_.write("/proc/loadavg", "9.00 1 1 1/1 1\n");
  EXPECT_DOUBLE_EQ(cpu_percent(), 100);
  double disk = disk_percent();
  EXPECT_GT(disk, 0);
  EXPECT_LE(disk, 100);
}

}  // namespace
}  // namespace tarvo::agent
