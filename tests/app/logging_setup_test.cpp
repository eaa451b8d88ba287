#include "app/logging_setup.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.hpp"
#include "support/temp_root.hpp"

namespace tarvo::app {
namespace {

class LoggingSetupTest : public testing::TempRootTest {
 protected:
  void TearDown() override {
    ::unsetenv("DIAG_KEEP_DAYS");
    ::unsetenv("PANEL_LOG_PATH");
    log::reset_for_tests();
  }
};

TEST_F(LoggingSetupTest, DiagKeepDaysIsAWholeNumber) {
  EXPECT_EQ(read_diag_log_settings().keep_days, 7);
  ::setenv("DIAG_KEEP_DAYS", " 12 ", 1);
  EXPECT_EQ(read_diag_log_settings().keep_days, 12);
  for (const char* bad : {"", "1.5", "seven", "99999999999"}) {
    ::setenv("DIAG_KEEP_DAYS", bad, 1);
    EXPECT_THROW(read_diag_log_settings(), std::invalid_argument) << bad;
  }
}

TEST_F(LoggingSetupTest, PanelLogStaysInTheWorkingFolderWhateverPanelLogPathSays) {
  ::setenv("PANEL_LOG_PATH", root_.path("/other.log").c_str(), 1);
  auto settings = read_diag_log_settings();
  EXPECT_EQ(settings.panel_log_path, root_.path("/other.log"));
  EXPECT_EQ(settings.interval_file, "logs/diag_interval.txt");

  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(root_.dir().c_str()), 0);
  setup_panel_logging();
  log::info("hello");
  ASSERT_EQ(::chdir(old_cwd), 0);
  EXPECT_EQ(root_.read("/panel.log"), "hello\n");
  EXPECT_FALSE(root_.exists("/other.log"));
}

}  // namespace
}  // namespace tarvo::app
