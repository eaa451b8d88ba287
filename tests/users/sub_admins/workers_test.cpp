// The scheduling table of the sub-admin workers, with stand-in bodies: one run of a kind per
// sub-admin, no re-enable beside a disable, and the id freed after a run that crashed.
#include "users/sub_admins/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

#include "base/log.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"

namespace tarvo::users {
namespace {

using tarvo::testing::eventually;

// A body that waits until the test opens its gate.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

class SubAdminWorkersTest : public tarvo::testing::TempRootTest {
 protected:
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  void TearDown() override {
    EXPECT_TRUE(idle());
    log::reset_for_tests();
  }
  static bool idle() {
    return eventually([] {
      return sub_admin_disables_running().empty() && sub_admin_reenables_running().empty();
    });
  }
  static SubAdminDisableBody disable_waiting(const std::shared_ptr<Gate>& gate) {
    return [gate](int64_t, const std::vector<std::string>&) { gate->opened.wait(); };
  }
  static SubAdminReenableBody reenable_waiting(const std::shared_ptr<Gate>& gate) {
    return [gate](int64_t) { gate->opened.wait(); };
  }
};

TEST_F(SubAdminWorkersTest, ReenableIsRefusedWhileADisableRuns) {
  auto gate = std::make_shared<Gate>();
  auto names = std::make_shared<std::vector<std::string>>();
  EXPECT_FALSE(schedule_sub_admin_disable(1, {}, disable_waiting(gate)));
  EXPECT_TRUE(sub_admin_disables_running().empty());

  ASSERT_TRUE(schedule_sub_admin_disable(1, {"a", "b"},
                                         [gate, names](int64_t, const std::vector<std::string>& n) {
                                           gate->opened.wait();
                                           *names = n;
                                         }));
  EXPECT_EQ(sub_admin_disables_running(), std::set<int64_t>{1});
  // A second disable is refused and its names are not handed to the running one.
  EXPECT_FALSE(schedule_sub_admin_disable(1, {"c"}, disable_waiting(gate)));
  EXPECT_FALSE(schedule_sub_admin_reenable(1, reenable_waiting(gate)));
  EXPECT_TRUE(sub_admin_reenables_running().empty());
  // Another sub-admin is not held up.
  EXPECT_TRUE(schedule_sub_admin_reenable(2, reenable_waiting(gate)));

  gate->open.set_value();
  ASSERT_TRUE(idle());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  // Refused requests were not remembered: nothing started by itself.
  auto ran = std::make_shared<std::atomic<int>>(0);
  EXPECT_TRUE(schedule_sub_admin_reenable(1, [ran](int64_t id) { *ran += static_cast<int>(id); }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(*ran, 1);
}

TEST_F(SubAdminWorkersTest, DisableMayStartBesideARunningReenable) {
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(schedule_sub_admin_reenable(3, reenable_waiting(gate)));
  EXPECT_FALSE(schedule_sub_admin_reenable(3, reenable_waiting(gate)));
  EXPECT_TRUE(schedule_sub_admin_disable(3, {"x"}, disable_waiting(gate)));
  EXPECT_EQ(sub_admin_reenables_running(), std::set<int64_t>{3});
  EXPECT_EQ(sub_admin_disables_running(), std::set<int64_t>{3});
  gate->open.set_value();
}

TEST_F(SubAdminWorkersTest, ACrashedRunIsLoggedAndFreesItsId) {
  ASSERT_TRUE(schedule_sub_admin_disable(4, {"x"}, [](int64_t, const std::vector<std::string>&) {
    throw std::runtime_error("boom");
  }));
  ASSERT_TRUE(schedule_sub_admin_reenable(5, [](int64_t) { throw std::logic_error("bang"); }));
  ASSERT_TRUE(idle());
  std::string log = root_.read("/panel.log");
  EXPECT_NE(log.find("SubAdminDisable: worker crashed for sub-admin 4: boom"), std::string::npos)
      << log;
  EXPECT_NE(log.find("SubAdminReenable: worker crashed for sub-admin 5: bang"), std::string::npos)
      << log;
  EXPECT_NE(log.find("std::runtime_error"), std::string::npos) << log;
  // The freed ids take new runs.
  auto gate = std::make_shared<Gate>();
  EXPECT_TRUE(schedule_sub_admin_disable(4, {"x"}, disable_waiting(gate)));
  EXPECT_TRUE(schedule_sub_admin_reenable(5, reenable_waiting(gate)));
  gate->open.set_value();
}

}  // namespace
}  // namespace tarvo::users
