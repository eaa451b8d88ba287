#include "maintenance/open_file_limits.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/output.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::maintenance {
namespace {

class OpenFileLimitsTest : public testing::TempRootTest {
 protected:
  testing::Standins standins_{{"systemctl"}};
  const std::string banner_ = std::string(54, '=') +
                              "\n🚀 SYSTEMD LIMIT UNLOCKED! (File Descriptors to 1M)\n" +
                              std::string(54, '=') + "\n";
  const std::string restarting_ = "Restarting panel in 3 seconds to apply new limits...\n";
  ino_t inode() const {
    struct stat info {};
    ::stat(root_.path(PANEL_UNIT_PATH).c_str(), &info);
    return info.st_ino;
  }
};

TEST_F(OpenFileLimitsTest, LimitsFileGetsTheBlockOnce) {
  root_.write(LIMITS_CONF_PATH, "* soft nofile 65535\n");
  EXPECT_EQ(testing::printed([] { auto_fix_linux_ulimit(0.05); }), "");
  const std::string fixed =
      "* soft nofile 65535\n\n# Panel Auto-Limit\n* soft nofile 1048576\n* hard nofile 1048576\n"
      "root soft nofile 1048576\nroot hard nofile 1048576\n";
  EXPECT_EQ(root_.read(LIMITS_CONF_PATH), fixed);
  auto_fix_linux_ulimit();
  EXPECT_EQ(root_.read(LIMITS_CONF_PATH), fixed);
  root_.write(LIMITS_CONF_PATH, "# * soft nofile 1048576\n");
  auto_fix_linux_ulimit();
  EXPECT_EQ(root_.read(LIMITS_CONF_PATH), "# * soft nofile 1048576\n");
  EXPECT_TRUE(standins_.calls().empty());  // limits alone never restart
}

TEST_F(OpenFileLimitsTest, UnitLines) {
  struct Case {
    const char* before;
    const char* after;  // nullptr: unchanged, no reload, no restart
  } cases[] = {
      {"[Unit]\n[Service]\nExecStart=/x\n",
       "[Unit]\n[Service]\nLimitNOFILE=1048576\nExecStart=/x\n"},
      {"[Service]\nLimitNOFILE=1048576\n", nullptr},
      {"[Service]\n  LimitNOFILE=65536\nLimitNOFILE=infinity\nLimitNOFILE=1048576:1048576\n",
       "[Service]\nLimitNOFILE=1048576\nLimitNOFILE=1048576\nLimitNOFILE=1048576\n"},
      {"[Service]\nLimitNOFILE =5\n", "[Service]\nLimitNOFILE=1048576\nLimitNOFILE =5\n"},
      {"[Service]\nA=1\n[Service]\nB=2\n", "[Service]\nA=1\n[Service]\nLimitNOFILE=1048576\nB=2\n"},
      {"[Unit]\nDescription=x\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    standins_.clear_calls();
    root_.write(PANEL_UNIT_PATH, c.before);
    const ino_t before = inode();
    std::string out = testing::printed([] { auto_fix_linux_ulimit(0.05); });
    EXPECT_EQ(root_.read(PANEL_UNIT_PATH), c.after ? c.after : c.before);
    // A changed unit is a new file renamed over the old one, never one truncated in place.
    EXPECT_EQ(inode() != before, c.after != nullptr);
    if (!c.after) {
      EXPECT_EQ(out, "");
      EXPECT_TRUE(standins_.calls().empty());
      continue;
    }
    EXPECT_EQ(out, banner_ + restarting_);
    // The reload at once; the restart a few seconds later, in the background.
    ASSERT_TRUE(testing::eventually([&] { return standins_.calls("systemctl").size() == 2; },
                                    std::chrono::seconds(10)));
    EXPECT_EQ(standins_.lines(), (std::vector<std::string>{"systemctl daemon-reload",
                                                           "systemctl restart tarvocore.service"}));
  }
}

}  // namespace
}  // namespace tarvo::maintenance
