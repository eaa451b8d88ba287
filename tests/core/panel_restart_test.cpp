// The panel's delayed restarts on the manual clock, with a recording systemctl.
#include "core/panel_restart.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/timeutil.hpp"
#include "support/eventually.hpp"
#include "support/output.hpp"
#include "support/standins.hpp"

namespace tarvo::core {
namespace {

using Lines = std::vector<std::string>;

class PanelRestartTest : public ::testing::Test {
 protected:
  void SetUp() override { timeutil::use_manual_clock(1710923400); }
  void TearDown() override {
    timeutil::advance(10);
    wait_for_panel_restarts();
    timeutil::use_system_clock();
  }
  // Nothing has run a while after the clock was moved.
  bool still_quiet() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return standins_.calls().empty();
  }
  // The commands once they have all run.
  Lines lines_after(size_t count) {
    EXPECT_TRUE(testing::eventually([&] { return standins_.calls().size() >= count; }));
    wait_for_panel_restarts();
    return standins_.lines();
  }
  testing::Standins standins_{{"systemctl"}};
};

TEST_F(PanelRestartTest, GeneralRestartReloadsThenRestartsOneSecondLater) {
  standins_.reply("systemctl", {.status = 1});  // statuses are ignored
  delayed_restart();
  timeutil::advance(0.75);
  EXPECT_TRUE(still_quiet());
  timeutil::advance(0.25);
  EXPECT_EQ(lines_after(2),
            (Lines{"systemctl daemon-reload", "systemctl restart tarvocore.service"}));
}

TEST_F(PanelRestartTest, PortChangeRestartWaitsFourSecondsAndOnlyRestarts) {
  delayed_restart_after_port_change();
  timeutil::advance(3.5);
  EXPECT_TRUE(still_quiet());
  timeutil::advance(0.5);
  EXPECT_EQ(lines_after(1), (Lines{"systemctl restart tarvocore.service"}));
}

// Each restart counts its wait from its own start.
TEST_F(PanelRestartTest, TwoRestartsEachWaitTheirOwnSecond) {
  delayed_restart();
  timeutil::advance(0.5);
  delayed_restart();
  timeutil::advance(0.5);
  EXPECT_TRUE(testing::eventually([&] { return standins_.calls().size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(standins_.calls().size(), 2u);
  timeutil::advance(0.5);
  EXPECT_EQ(lines_after(4).size(), 4u);
}

TEST_F(PanelRestartTest, CertificateRestartWaitsThreeSecondsAndRestartsOnly) {
  restart_panel_service_later();
  timeutil::advance(2.9);
  EXPECT_TRUE(still_quiet());
  timeutil::advance(0.1);
  EXPECT_EQ(lines_after(1), (Lines{"systemctl restart tarvocore.service"}));
}

TEST_F(PanelRestartTest, ServiceRestartReportsAFailedCommand) {
  bool ok = false;
  EXPECT_EQ(testing::printed([&] { ok = restart_panel_service(); }), "");
  EXPECT_TRUE(ok);
  standins_.reply("systemctl", {.status = 5});
  std::string printed = testing::printed([&] { ok = restart_panel_service(); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(printed,
            "Error restarting panel service: Command '['systemctl', 'restart', "
            "'tarvocore.service']' returned non-zero exit status 5.\n");
  EXPECT_EQ(standins_.lines(),
            (Lines{"systemctl restart tarvocore.service", "systemctl restart tarvocore.service"}));
}

}  // namespace
}  // namespace tarvo::core
