// The real program on a fresh root without sing-box (the installation's own settings: no update
// server), its outside addresses on loopback: through its start and its first traffic ticks,
// which read the sing-box sessions too, the panel log says once that sing-box is not set up and
// nothing more of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "panel_root_fixture.hpp"
#include "support/eventually.hpp"

namespace tarvo::app {
namespace without_singbox_it {
namespace {

class WithoutSingboxTest : public tarvo::testing::PanelRootTest {
 protected:
  std::string panel_log() const { return root_.read("/root/panel.log"); }
  // The stored start of the last traffic reading, "" before the first.
  std::string last_reading() const {
    try {
      return pyjson::dumps(pyjson::loads(root_.read("/root/instance/traffic_reading.json")));
    } catch (const std::exception&) {
      return "";
    }
  }
};

TEST_F(WithoutSingboxTest, TheLogSaysOnceAtStartThatSingboxIsNotSetUp) {
  env_["PANEL_TRAFFIC_TICK_SECONDS"] = "1";
  std::unique_ptr<tarvo::testing::PanelProgram> program = run("run");
  ASSERT_TRUE(program->wait_serving(port_)) << program->logs();
  // Three readings of the sessions gone through, each a second after the last.
  std::set<std::string> readings;
  EXPECT_TRUE(tarvo::testing::eventually(
      [&] {
        if (std::string now = last_reading(); !now.empty()) readings.insert(now);
        return readings.size() >= 3;
      },
      tarvo::testing::kProgramStartLimit))
      << program->logs();
  ASSERT_TRUE(program->running()) << program->logs();

  std::vector<std::string> lines;
  std::istringstream in(panel_log());
  for (std::string line; std::getline(in, line);)
    if (line.find("sing-box") != std::string::npos || line.find("singbox") != std::string::npos)
      lines.push_back(line);
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "sing-box is not set up (/usr/local/bin/tarvo-singbox is not installed): "
                         "its executable update, the router's applies at start and after the "
                         "range upkeep, the rule-set downloads and the domestic-DNS watch are "
                         "skipped until it is"))
      << panel_log();
  program->stop();
  EXPECT_THAT(program->err(), ::testing::Not(::testing::HasSubstr("Sanitizer"))) << program->logs();
}

}  // namespace
}  // namespace without_singbox_it
}  // namespace tarvo::app
