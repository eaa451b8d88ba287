#pragma once
// The user tables on both engines under the test clock, with an empty live status, and small
// writers for the list tests.
#include <string>
#include <vector>

#include "core/model_users.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"
#include "users/sub_admin_rows.hpp"
#include "users/user_status_cache.hpp"

namespace tarvo::web {

class UserListTest : public testing::EngineTest {
 protected:
  static constexpr int64_t GB = 1073741824;
  static constexpr int64_t MB = 1048576;

  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    users::clear_user_live_statuses();
    db::create_all(database(), core::user_tables());
  }
  void TearDown() override {
    users::clear_user_live_statuses();
    EngineTest::TearDown();
  }

  static core::User named(const std::string& name) {
    core::User u;
    u.username = name;
    return u;
  }
  void add(std::vector<core::User> rows) {
    db::UnitOfWork uow(database());
    core::users().insert_many(uow, rows);
    uow.commit();
  }
  int64_t add_sub_admin(const std::string& name) {
    return users::testing::store_sub_admin(database(), name).id;
  }
};

}  // namespace tarvo::web
