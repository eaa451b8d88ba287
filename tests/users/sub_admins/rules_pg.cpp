// Whether a sub-admin may serve and whether a user is over its own data limit, on rows stored
// and read back on both engines at the clock's boundaries; the count of users waiting for a
// re-enable.
#include "users/sub_admins/rules.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/timeutil.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"
#include "users/sub_admin_rows.hpp"

namespace tarvo::users {
namespace {

using timeutil::add_seconds;
using timeutil::now_local;

class SubAdminRulesTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    db::create_all(database(), core::user_tables());
  }
  // A sub-admin stored and read back.
  core::SubAdmin stored(const std::function<void(core::SubAdmin&)>& edit) {
    int64_t id = testing::store_sub_admin(database(), "r" + std::to_string(++n_), edit).id;
    db::UnitOfWork uow(database());
    return *core::sub_admins().get(uow, id);
  }
  core::User stored_user(const std::function<void(core::User&)>& edit) {
    core::User row;
    row.username = "u" + std::to_string(++n_);
    edit(row);
    db::UnitOfWork uow(database());
    core::users().insert(uow, row);
    uow.commit();
    return *core::users().get(uow, row.id);
  }
  int n_ = 0;
};

TEST_P(SubAdminRulesTest, LimitsAtTheirBoundaries) {
  struct Case {
    const char* what;
    std::function<void(core::SubAdmin&)> edit;
    const char* breach;  // null: within its limits
  };
  const Case cases[] = {
      {"no limits", [](core::SubAdmin&) {}, nullptr},
      {"expiry equal to now", [](core::SubAdmin& s) { s.expiry_date = now_local(); }, nullptr},
      {"expired a second ago",
       [](core::SubAdmin& s) { s.expiry_date = add_seconds(now_local(), -1); },
       "SUB_ADMIN_EXPIRED"},
      {"expired credit with money",
       [](core::SubAdmin& s) {
         s.expiry_date = add_seconds(now_local(), -1);
         s.allocation_mode = "credit";
         s.wallet_balance = 100;
       },
       "SUB_ADMIN_EXPIRED"},
      {"credit, null wallet",
       [](core::SubAdmin& s) {
         s.allocation_mode = "credit";
         s.wallet_balance = std::nullopt;
       },
       nullptr},
      {"credit, wallet exactly 0",
       [](core::SubAdmin& s) {
         s.allocation_mode = "credit";
         s.wallet_balance = 0.0;
       },
       "SUB_ADMIN_NO_BALANCE"},
      {"credit, wallet 0.01",
       [](core::SubAdmin& s) {
         s.allocation_mode = "credit";
         s.wallet_balance = 0.01;
       },
       nullptr},
      {"credit ignores a used-up quota",
       [](core::SubAdmin& s) {
         s.allocation_mode = "credit";
         s.wallet_balance = 5;
         s.total_usage_quota_gb = 0.5;
         s.total_data_used_bytes = int64_t{1} << 40;
       },
       nullptr},
      {"no quota, much used", [](core::SubAdmin& s) { s.total_data_used_bytes = int64_t{1} << 50; },
       nullptr},
      {"0.5 GB quota, 536870911 used",
       [](core::SubAdmin& s) {
         s.total_usage_quota_gb = 0.5;
         s.total_data_used_bytes = 536870911;
       },
       nullptr},
      {"0.5 GB quota, 536870912 used",
       [](core::SubAdmin& s) {
         s.total_usage_quota_gb = 0.5;
         s.total_data_used_bytes = 536870912;
       },
       "SUB_ADMIN_QUOTA"},
      {"0.5 GB quota, null used",
       [](core::SubAdmin& s) {
         s.total_usage_quota_gb = 0.5;
         s.total_data_used_bytes = std::nullopt;
       },
       nullptr},
      {"quota 0, nothing used",
       [](core::SubAdmin& s) {
         s.total_usage_quota_gb = 0.0;
         s.total_data_used_bytes = 0;
       },
       "SUB_ADMIN_QUOTA"},
  };
  for (const Case& c : cases) {
    core::SubAdmin row = stored(c.edit);
    std::optional<std::string_view> breach = sub_admin_limit_breach(row, now_local());
    EXPECT_EQ(breach.value_or("none"), c.breach ? c.breach : "none") << c.what;
    EXPECT_EQ(sub_admin_within_limits(row), !c.breach) << c.what;
    EXPECT_EQ(sub_admin_can_serve(row), !c.breach) << c.what;
  }
  // One second on, the sub-admin that expired exactly now is out.
  core::SubAdmin at_now = stored([](core::SubAdmin& s) { s.expiry_date = now_local(); });
  timeutil::advance(1);
  EXPECT_FALSE(sub_admin_within_limits(at_now));
}

TEST_P(SubAdminRulesTest, ServingNeedsActiveAndNotHeldOff) {
  core::SubAdmin inactive = stored([](core::SubAdmin& s) { s.is_active = false; });
  core::SubAdmin flagged = stored([](core::SubAdmin& s) { s.quota_exceeded = true; });
  EXPECT_TRUE(sub_admin_within_limits(inactive));
  EXPECT_FALSE(sub_admin_can_serve(inactive));
  EXPECT_TRUE(sub_admin_within_limits(flagged));
  EXPECT_FALSE(sub_admin_can_serve(flagged));
}

TEST_P(SubAdminRulesTest, UserOwnDataLimit) {
  struct Case {
    std::optional<double> limit;
    std::optional<std::string> unit;
    std::optional<int64_t> down, up;
    bool over;
  };
  const Case cases[] = {
      {std::nullopt, "GB", int64_t{1} << 40, 0, false},
      {0.0, "GB", int64_t{1} << 40, 0, false},
      {1, "MB", 1048576, 0, true},
      {1, "MB", 1048575, 0, false},
      {1, "MB", 1048000, 576, true},
      {1, "MB", std::nullopt, 1048576, true},
      {1, "mb", 1048576, 0, false},
      {1, "mb", 1073741824, 0, true},
      {1, std::nullopt, 1073741823, std::nullopt, false},
      {1.5, "GB", 1610612736, 0, true},
  };
  for (const Case& c : cases) {
    core::User row = stored_user([&](core::User& u) {
      u.data_limit = c.limit;
      u.data_limit_unit = c.unit;
      u.download_bytes = c.down;
      u.upload_bytes = c.up;
    });
    EXPECT_EQ(user_over_own_data_limit(row), c.over)
        << c.limit.value_or(-1) << " " << c.unit.value_or("null") << " " << c.down.value_or(-1);
  }
}

TEST_P(SubAdminRulesTest, PendingReenableCount) {
  int64_t owner = stored([](core::SubAdmin&) {}).id;
  int64_t other = stored([](core::SubAdmin&) {}).id;
  auto count = [&](int64_t sub_admin) {
    db::UnitOfWork uow(database());
    return sub_admin_pending_reenable_count(uow, sub_admin);
  };
  EXPECT_EQ(count(owner), 0);
  auto add = [&](int64_t sub_admin, std::optional<std::string> reason,
                 std::optional<timeutil::DateTime> expiry = std::nullopt) {
    stored_user([&](core::User& u) {
      u.sub_admin_id = sub_admin;
      u.disable_reason = reason;
      u.expiry_date = expiry;
    });
  };
  add(owner, "SUB_ADMIN_QUOTA");
  add(owner, "SUB_ADMIN_DISABLED", add_seconds(now_local(), 1));
  add(owner, "SUB_ADMIN_EXPIRED");
  add(owner, "SUB_ADMIN_NO_BALANCE");
  add(owner, "SUB_ADMIN_QUOTA", now_local());
  add(owner, "SUB_ADMIN_QUOTA", add_seconds(now_local(), -60));
  add(owner, "SUB_ADMIN_LIMIT");
  add(owner, "MANUAL_DISABLE");
  add(owner, std::nullopt);
  add(other, "SUB_ADMIN_QUOTA");
  EXPECT_EQ(count(owner), 4);
  EXPECT_EQ(count(other), 1);
}

TARVO_ON_BOTH_ENGINES(SubAdminRulesTest);

}  // namespace
}  // namespace tarvo::users
