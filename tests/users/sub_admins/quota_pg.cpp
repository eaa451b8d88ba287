// The user-count quota of sub-admins: which users a run disables (the newest beyond the cap),
// how many at once, the real disable with its overwritten reason run after run (a reason of the
// user's own kept), and a run without sub-admins or without a database.
#include "users/sub_admins/quota.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"
#include "users/node_sync_fixture.hpp"
#include "users/sub_admin_rows.hpp"

namespace tarvo::users {
namespace {

class SubAdminQuotaTest : public testing::NodeSideTest {
 protected:
  // A sub-admin with a cap and `n` users named <name>1 .. <name>n, created in that order.
  int64_t sub_admin(const std::string& name, std::optional<int> cap, int n) {
    core::SubAdmin row = testing::store_sub_admin(
        database(), name, [&](core::SubAdmin& s) { s.max_users_limit = cap; });
    for (int i = 1; i <= n; ++i) {
      user(name + std::to_string(i), "", [&](core::User& u) { u.sub_admin_id = row.id; });
    }
    return row.id;
  }
  SubAdminUserOp recording() {
    return [this](const std::string& name) {
      std::lock_guard lock(mutex_);
      called_.insert(name);
      return true;
    };
  }
  std::set<std::string> called() {
    std::lock_guard lock(mutex_);
    return called_;
  }

  std::mutex mutex_;
  std::set<std::string> called_;
};

TEST_P(SubAdminQuotaTest, TheNewestUsersBeyondTheCapAreDisabled) {
  sub_admin("a", 10, 12);
  sub_admin("b", std::nullopt, 5);
  sub_admin("c", 0, 3);
  sub_admin("d", 2, 2);
  enforce_sub_admin_quota_run(database(), recording());
  EXPECT_EQ(called(), (std::set<std::string>{"a12", "a11", "c1", "c2", "c3"}));
  std::string log = panel_log();
  EXPECT_NE(log.find("SubAdmin a limit exceeded by 2. Offloading disables to background..."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("SubAdmin c limit exceeded by 3. Offloading disables to background..."),
            std::string::npos);
  EXPECT_EQ(log.find("SubAdmin b "), std::string::npos);
  EXPECT_EQ(log.find("SubAdmin d "), std::string::npos);
}

TEST_P(SubAdminQuotaTest, AtMost15DisablesAtOnceAndAllEndedBeforeTheRunDoes) {
  sub_admin("e", 5, 30);
  sub_admin("f", 0, 15);
  std::atomic<int> running{0}, most{0}, ended{0};
  enforce_sub_admin_quota_run(database(), [&](const std::string&) {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
    ++ended;
    return true;
  });
  EXPECT_EQ(ended, 40);
  EXPECT_LE(most, 15);
  EXPECT_GT(most, 1);
}

TEST_P(SubAdminQuotaTest, NoSubAdminsOrNoDatabase) {
  user("main1");
  enforce_sub_admin_quota_run(database(), recording());
  sub_admin("g", 0, 1);
  bool pg = engine() == db::Engine::postgres;
  ASSERT_TRUE(accepted([pg](db::UnitOfWork& uow) {
    db::execute(uow, pg ? "DROP TABLE \"user\" CASCADE" : "DROP TABLE \"user\"");
  }));
  enforce_sub_admin_quota_run(database(), recording());
  EXPECT_TRUE(called().empty());
  std::string log = panel_log();
  size_t first = log.find("Error in enforce_sub_admin_quota: ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Error in enforce_sub_admin_quota: ", first + 1), std::string::npos);
  EXPECT_EQ(log.find("limit exceeded"), std::string::npos);
}

TEST_P(SubAdminQuotaTest, TheJobDisablesTheSameUsersAgainWithItsReasonButOwnReasonsStay) {
  tarvo::testing::Standins standins({"occtl", "kill", "wg", "wg-quick", "systemctl", "nft"});
  openvpn::set_local_console_host("127.0.0.2");  // nothing listens there
  db::create_all(database(), core::audit_tables());
  sub_admin("h", 1, 5);
  const timeutil::DateTime until = timeutil::add_days(timeutil::now_local(), 2);
  // h2 is held by its sub-admin's limits, h3 switched off by hand, h4 serves a penalty.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow,
                "UPDATE \"user\" SET disable_reason = 'SUB_ADMIN_QUOTA' WHERE username = 'h2'");
    db::execute(uow,
                "UPDATE \"user\" SET disable_reason = 'GENERAL_DISABLE', disabled_until = :t "
                "WHERE username = 'h3'",
                {{"t", until}});
    db::execute(uow,
                "UPDATE \"user\" SET disable_reason = 'CONNECTION_LIMIT_PENALTY', "
                "disabled_until = :t WHERE username = 'h4'",
                {{"t", until}});
  }));
  auto reload = [&](const std::string& name) {
    db::UnitOfWork uow(database());
    return *core::users().first(uow, "WHERE username = :u", {{"u", name}});
  };
  auto run = [&] {
    enforce_sub_admin_quota(database(), client_);
    ASSERT_TRUE(tarvo::testing::eventually([] { return sub_admin_quota_runs_in_flight() == 0; },
                                           std::chrono::seconds(30)));
  };
  run();
  for (const char* name : {"h2", "h5"}) {
    EXPECT_EQ(reload(name).disable_reason, "SUB_ADMIN_LIMIT") << name;
    EXPECT_EQ(reload(name).disabled_until, timeutil::add_days(timeutil::now_local(), 3650));
  }
  EXPECT_EQ(reload("h1").disable_reason, std::nullopt);
  // They still count: the next run disables them again, from its own time; the two off for
  // reasons of their own keep them.
  timeutil::advance(300);
  run();
  EXPECT_EQ(reload("h5").disabled_until, timeutil::add_days(timeutil::now_local(), 3650));
  EXPECT_EQ(reload("h1").disable_reason, std::nullopt);
  EXPECT_EQ(reload("h3").disable_reason, "GENERAL_DISABLE");
  EXPECT_EQ(reload("h4").disable_reason, "CONNECTION_LIMIT_PENALTY");
  for (const char* name : {"h3", "h4"}) EXPECT_EQ(reload(name).disabled_until, until) << name;
}

TARVO_ON_BOTH_ENGINES(SubAdminQuotaTest);

}  // namespace
}  // namespace tarvo::users
