#pragma once
// The panel's certificate routes behind the real HTTP server on both engines: pairs made by the
// real openssl in the temporary root, and the restarts that follow a certificate change seen
// through the recording systemctl on the test clock.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/timeutil.hpp"
#include "core/panel_restart.hpp"
#include "support/eventually.hpp"
#include "support/tls_pairs.hpp"
#include "support/tools.hpp"
#include "user_route_fixture.hpp"

namespace tarvo::app::testing {

class CertificateRouteTest : public UserRouteTest {
 protected:
  void SetUp() override {
    if (!tarvo::testing::on_path("openssl")) GTEST_SKIP() << "openssl is not installed";
    UserRouteTest::SetUp();
    if (IsSkipped()) return;
    pairs_.emplace(root().path("/tmp"));
  }
  void before_stop() override {
    timeutil::advance(10);
    core::wait_for_panel_restarts();
  }
  std::vector<std::string> systemctl_lines() {
    std::vector<std::string> lines;
    for (const auto& c : standins_->calls("systemctl")) lines.push_back(c.line());
    return lines;
  }
  // The panel restarts `delay` seconds after the reply with `line`, and only then.
  void expect_restart(double delay = 3,
                      const std::string& line = "systemctl restart tarvocore.service") {
    timeutil::advance(delay - 0.1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(systemctl_lines().empty());
    timeutil::advance(0.1);
    EXPECT_TRUE(tarvo::testing::eventually([&] { return !systemctl_lines().empty(); }));
    core::wait_for_panel_restarts();
    EXPECT_EQ(systemctl_lines(), std::vector<std::string>{line});
    standins_->clear_calls();
  }
  void expect_no_restart() {
    timeutil::advance(5);
    core::wait_for_panel_restarts();
    EXPECT_TRUE(systemctl_lines().empty());
  }
  std::optional<tarvo::testing::TlsPairs> pairs_;
};

}  // namespace tarvo::app::testing
