// The status tests by user name, on rows read back from both database engines.
#include "users/status.hpp"

#include <gtest/gtest.h>

#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"

namespace tarvo::users {
namespace status_pg {
namespace {

class UserStatusTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    db::create_all(database(), core::user_tables());
  }
  void add(core::User row) {
    db::UnitOfWork uow(database());
    core::users().insert(uow, row);
    uow.commit();
  }
};

TEST_P(UserStatusTest, ByNameFromTheStoredRow) {
  timeutil::DateTime now = timeutil::now_local();
  core::User under;
  under.username = "under";
  under.data_limit = 0.5;
  under.download_bytes = 536870911;
  add(under);
  core::User at = under;
  at.username = "at";
  at.upload_bytes = 1;
  add(at);
  core::User expiring;
  expiring.username = "expiring";
  expiring.expiry_date = now;
  add(expiring);
  core::User held;
  held.username = "held";
  held.disabled_until = timeutil::add_seconds(now, 60);
  add(held);

  db::UnitOfWork uow(database());
  const std::pair<const char*, bool> active[] = {
      {"under", true},   {"at", false}, {"expiring", false}, {"held", false},
      {"nobody", false}, {"", false},   {"UNDER", false},
  };
  for (const auto& [name, expected] : active) {
    EXPECT_EQ(is_user_active(uow, name), expected) << name;
  }
  EXPECT_TRUE(is_user_expired(uow, "expiring"));
  EXPECT_FALSE(is_user_expired(uow, "under"));
  EXPECT_FALSE(is_user_expired(uow, "nobody"));

  // A record given is used instead of the lookup.
  core::User given;
  given.expiry_date = timeutil::add_seconds(now, -1);
  EXPECT_TRUE(is_user_expired(uow, "under", &given));
  timeutil::advance(-1);
  EXPECT_FALSE(is_user_expired(uow, "expiring"));
}

TARVO_ON_BOTH_ENGINES(UserStatusTest);

}  // namespace
}  // namespace status_pg
}  // namespace tarvo::users
