// The sub-admin limits job on both engines with the manual clock: the breach bounds as the job
// sees them, the reasons it keeps and overwrites with their audit lines, the states it leaves
// alone, the healing pass, a pass falling due while the last one runs, one pass handing over to
// the real disable and re-enable workers with fake node agents on loopback, and a hold and its end
// that leave the users off for reasons of their own as they were.
#include "users/sub_admins/limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "base/timeutil.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "users/disable.hpp"
#include "users/enable_fixture.hpp"
#include "users/sub_admin_rows.hpp"
#include "users/sub_admins/workers.hpp"

namespace tarvo::users {
namespace {

using Names = std::vector<std::string>;

class SubAdminLimitsTest : public testing::UserEnableTest {
 protected:
  // A hand-over that records what it is given.
  SubAdminHandOver recording() {
    return {.disable =
                [this](int64_t id, Names names) {
                  std::lock_guard lock(mutex_);
                  disables_.emplace_back(id, std::move(names));
                  return true;
                },
            .reenable =
                [this](int64_t id) {
                  std::lock_guard lock(mutex_);
                  reenables_.push_back(id);
                  return true;
                }};
  }
  void pass() { sub_admin_limits_pass(database(), recording()); }
  // One pass of the job with the real workers, once it and every run it started have ended.
  void real_pass() {
    enforce_sub_admin_limits(database(), client_, nullptr);
    ASSERT_TRUE(tarvo::testing::eventually(
        [] {
          return !sub_admin_limits_pass_running() && sub_admin_disables_running().empty() &&
                 sub_admin_reenables_running().empty();
        },
        std::chrono::seconds(60)));
    settle();
  }
  int64_t sub_admin(const std::string& name, const std::function<void(core::SubAdmin&)>& edit) {
    return testing::store_sub_admin(database(), name, edit).id;
  }
  void owned(const std::string& name, int64_t owner, std::optional<std::string> reason = {},
             const std::function<void(core::User&)>& edit = {}) {
    user(name, "", [&](core::User& u) {
      u.sub_admin_id = owner;
      u.disable_reason = reason;
      if (edit) edit(u);
    });
  }
  core::SubAdmin stored(int64_t id) {
    db::UnitOfWork uow(database());
    return *core::sub_admins().get(uow, id);
  }
  std::vector<std::pair<int64_t, Names>> disables() {
    std::lock_guard lock(mutex_);
    return disables_;
  }
  std::vector<int64_t> reenables() {
    std::lock_guard lock(mutex_);
    return reenables_;
  }

  std::mutex mutex_;
  std::vector<std::pair<int64_t, Names>> disables_;
  std::vector<int64_t> reenables_;
};

TEST_P(SubAdminLimitsTest, BreachBoundsOnTheInjectedClock) {
  timeutil::DateTime now = timeutil::now_local();
  const int64_t half_gb = 536870912;
  struct Case {
    const char* name;
    std::function<void(core::SubAdmin&)> edit;
    std::optional<std::string> reason;
  };
  auto credit = [](std::optional<double> wallet) {
    return [wallet](core::SubAdmin& s) {
      s.allocation_mode = "credit";
      s.wallet_balance = wallet;
    };
  };
  std::vector<Case> cases = {
      {"expires_now", [&](core::SubAdmin& s) { s.expiry_date = now; }, std::nullopt},
      {"expired", [&](core::SubAdmin& s) { s.expiry_date = timeutil::add_seconds(now, -1); },
       "SUB_ADMIN_EXPIRED"},
      {"below_quota",
       [&](core::SubAdmin& s) {
         s.total_usage_quota_gb = 0.5;
         s.total_data_used_bytes = half_gb - 1;
       },
       std::nullopt},
      {"at_quota",
       [&](core::SubAdmin& s) {
         s.total_usage_quota_gb = 0.5;
         s.total_data_used_bytes = half_gb;
       },
       "SUB_ADMIN_QUOTA"},
      // A null counter reads as nothing used.
      {"null_used",
       [&](core::SubAdmin& s) {
         s.total_usage_quota_gb = 0.5;
         s.total_data_used_bytes.reset();
       },
       std::nullopt},
      {"null_used_zero_quota",
       [&](core::SubAdmin& s) {
         s.total_usage_quota_gb = 0;
         s.total_data_used_bytes.reset();
       },
       "SUB_ADMIN_QUOTA"},
      {"wallet_zero", credit(0.0), "SUB_ADMIN_NO_BALANCE"},
      {"wallet_cent", credit(0.01), std::nullopt},
      // In credit mode the traffic quota is not looked at.
      {"wallet_null_quota_used",
       [&](core::SubAdmin& s) {
         credit(std::nullopt)(s);
         s.total_usage_quota_gb = 0.5;
         s.total_data_used_bytes = half_gb * 4;
       },
       std::nullopt},
      {"expired_and_broke",
       [&](core::SubAdmin& s) {
         credit(-5.0)(s);
         s.expiry_date = timeutil::add_seconds(now, -1);
       },
       "SUB_ADMIN_EXPIRED"},
  };
  std::map<int64_t, const Case*> by_id;
  for (const Case& c : cases) {
    int64_t id = sub_admin(c.name, c.edit);
    by_id[id] = &c;
    owned(std::string("u_") + c.name, id);
  }
  pass();

  std::vector<std::pair<int64_t, Names>> calls = disables();
  std::map<int64_t, Names> handed(calls.begin(), calls.end());
  for (const auto& [id, c] : by_id) {
    core::SubAdmin row = stored(id);
    std::string user = std::string("u_") + c->name;
    EXPECT_EQ(reload(user).disable_reason, c->reason) << c->name;
    EXPECT_EQ(row.is_active, !c->reason) << c->name;
    EXPECT_EQ(row.quota_exceeded, c->reason.has_value()) << c->name;
    if (c->reason) {
      EXPECT_EQ(handed[id], Names{user}) << c->name;
    } else {
      EXPECT_FALSE(handed.contains(id)) << c->name;
    }
  }
  EXPECT_TRUE(reenables().empty());
}

TEST_P(SubAdminLimitsTest, HoldingOffMarksOnlyUsersThatAreOnOrAlreadyHeldWithAnAuditLine) {
  // Switched off by an operator, then expired: held off all the same.
  int64_t owner = sub_admin("res", [](core::SubAdmin& s) {
    s.is_active = false;
    s.expiry_date = timeutil::add_days(timeutil::now_local(), -1);
  });
  int64_t empty = sub_admin("empty", [](core::SubAdmin& s) {
    s.total_usage_quota_gb = 1;
    s.total_data_used_bytes = 1073741824;
  });
  timeutil::DateTime until = timeutil::add_days(timeutil::now_local(), 3);
  // Already held by the sub-admin: the new breach takes over.
  for (const char* reason : {"SUB_ADMIN_DISABLED", "SUB_ADMIN_NO_BALANCE"}) {
    owned(std::string("was_") + reason, owner, reason,
          [&](core::User& u) { u.disabled_until = until; });
  }
  owned("fresh", owner);
  owned("blank", owner, "");
  // Off for a reason of its own: the reason stays, so the end of the hold leaves it off.
  const std::vector<std::string> kept = {
      "MANUAL_DISABLE", "GENERAL_DISABLE",     "CONNECTION_LIMIT", "CONNECTION_LIMIT_PENALTY",
      "EXPIRED",        "DATA_LIMIT_EXCEEDED", "SUB_ADMIN_LIMIT",  "MANUAL"};
  for (const std::string& reason : kept) {
    owned("own_" + reason, owner, reason, [&](core::User& u) { u.disabled_until = until; });
  }
  owned("kept_only", empty, "MANUAL_DISABLE");
  pass();

  Names marked = {"was_SUB_ADMIN_DISABLED", "was_SUB_ADMIN_NO_BALANCE", "fresh", "blank"};
  // In the order met, after the one commit; a sub-admin with nothing to mark is handed over too.
  EXPECT_EQ(disables(), (std::vector<std::pair<int64_t, Names>>{{owner, marked}, {empty, {}}}));
  for (const std::string& name : marked) {
    EXPECT_EQ(reload(name).disable_reason, "SUB_ADMIN_EXPIRED") << name;
  }
  EXPECT_EQ(reload("was_SUB_ADMIN_DISABLED").disabled_until, until);
  EXPECT_EQ(reload("fresh").disabled_until, std::nullopt);
  for (const std::string& reason : kept) {
    EXPECT_EQ(reload("own_" + reason).disable_reason, reason);
    EXPECT_EQ(reload("own_" + reason).disabled_until, until);
  }
  EXPECT_EQ(reload("kept_only").disable_reason, "MANUAL_DISABLE");
  std::vector<core::UserLog> lines = audit();
  ASSERT_EQ(lines.size(), marked.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].username, marked[i]);
    EXPECT_EQ(lines[i].action_type, "AUTO_DISABLE");
    EXPECT_EQ(lines[i].details, "User disabled due to Sub-Admin limit: SUB_ADMIN_EXPIRED");
    EXPECT_EQ(lines[i].new_value, "SUB_ADMIN_EXPIRED");
    EXPECT_EQ(lines[i].performed_by, "System");
  }
  EXPECT_EQ(lines[0].old_value, "SUB_ADMIN_DISABLED");
  EXPECT_EQ(lines[2].old_value, std::nullopt);
  EXPECT_NE(panel_log().find("Enforcing limits for SubAdmin 'res'. Reason: SUB_ADMIN_EXPIRED"),
            std::string::npos);
  EXPECT_NE(panel_log().find("Queued disable for 4 users of res in background."),
            std::string::npos);
  EXPECT_NE(panel_log().find("Queued disable for 0 users of empty in background."),
            std::string::npos);

  // The next pass finds both held off and still breached: nothing more.
  disables_.clear();
  pass();
  EXPECT_TRUE(disables().empty());
  EXPECT_EQ(audit().size(), marked.size());
}

TEST_P(SubAdminLimitsTest, FlagsClearedOnceWithinLimitsAndOnlyActiveOnesAskForAReenable) {
  auto flagged = [](bool active) {
    return [active](core::SubAdmin& s) {
      s.is_active = active;
      s.quota_exceeded = true;
      s.total_usage_quota_gb = 2;
    };
  };
  int64_t held = sub_admin("held", flagged(false));
  int64_t back = sub_admin("back", flagged(true));
  int64_t serving = sub_admin("serving", [](core::SubAdmin&) {});
  int64_t idle = sub_admin("idle", [](core::SubAdmin&) {});
  owned("h1", held, "SUB_ADMIN_QUOTA");
  // Past its own expiry date: the job asks all the same.
  owned("b1", back, "SUB_ADMIN_QUOTA",
        [](core::User& u) { u.expiry_date = timeutil::add_days(timeutil::now_local(), -1); });
  owned("s1", serving, "SUB_ADMIN_DISABLED");
  owned("i1", idle, "SUB_ADMIN_LIMIT");
  pass();

  core::SubAdmin h = stored(held), b = stored(back);
  EXPECT_FALSE(h.quota_exceeded);
  EXPECT_FALSE(h.is_active);
  EXPECT_FALSE(b.quota_exceeded);
  EXPECT_TRUE(b.is_active);
  EXPECT_EQ(reenables(), (std::vector<int64_t>{back, serving}));
  EXPECT_TRUE(disables().empty());
  EXPECT_NE(panel_log().find("SubAdmin 'held' limits resolved."), std::string::npos);
  EXPECT_EQ(panel_log().find("SubAdmin 'back' limits resolved."), std::string::npos);
  EXPECT_EQ(reload("b1").disable_reason, "SUB_ADMIN_QUOTA");
  EXPECT_TRUE(audit().empty());
}

TEST_P(SubAdminLimitsTest, APassDueWhileTheLastOneRunsIsSkipped) {
  int64_t owner = sub_admin("res", [](core::SubAdmin& s) { s.total_usage_quota_gb = 0; });
  owned("u", owner);
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> handed{0};
  SubAdminHandOver blocking = recording();
  blocking.disable = [&](int64_t, Names) {
    ++handed;
    std::lock_guard wait(gate);
    return true;
  };
  ASSERT_TRUE(start_sub_admin_limits_pass(database(), blocking));
  ASSERT_TRUE(tarvo::testing::eventually([&] { return handed == 1; }));
  EXPECT_FALSE(start_sub_admin_limits_pass(database(), blocking));
  EXPECT_TRUE(sub_admin_limits_pass_running());
  hold.unlock();
  ASSERT_TRUE(tarvo::testing::eventually([] { return !sub_admin_limits_pass_running(); }));
  // Held off since, so the next pass hands nothing over.
  EXPECT_TRUE(start_sub_admin_limits_pass(database(), blocking));
  ASSERT_TRUE(tarvo::testing::eventually([] { return !sub_admin_limits_pass_running(); }));
  EXPECT_EQ(handed, 1);
}

TEST_P(SubAdminLimitsTest, FailuresAreLoggedAndTheSweepStillRuns) {
  int64_t owner = sub_admin("res", [](core::SubAdmin& s) { s.total_usage_quota_gb = 0; });
  owned("u", owner);
  SubAdminHandOver failing = recording();
  failing.reenable = [](int64_t) -> bool { throw std::runtime_error("no thread"); };
  failing.disable = [](int64_t, Names) -> bool { throw std::runtime_error("no thread"); };
  int64_t back = sub_admin("back", [](core::SubAdmin& s) { s.quota_exceeded = true; });
  owned("b", back, "SUB_ADMIN_QUOTA");
  sub_admin_limits_pass(database(), failing);
  EXPECT_NE(panel_log().find("Error in sub-admin re-enable healing pass: no thread"),
            std::string::npos);
  EXPECT_NE(panel_log().find("Error in enforce_sub_admin_limits: no thread"), std::string::npos);
  // What was committed before the hand-over stays.
  EXPECT_EQ(reload("u").disable_reason, "SUB_ADMIN_QUOTA");
  EXPECT_FALSE(stored(back).quota_exceeded);
}

TEST_P(SubAdminLimitsTest, OnePassHandsOverToTheRealWorkers) {
  block(36);
  standins_->install("nft");
  openvpn::set_local_console_host("127.0.0.2");  // nothing listens there
  int64_t n0 = node(0);
  int64_t n1 = node(1);
  listen(1, [](const testing::HttpRequest&) {
    return testing::HttpReply::json(R"({"error": "down"})", 500);
  });
  int64_t over = sub_admin("over", [](core::SubAdmin& s) { s.total_usage_quota_gb = 0; });
  int64_t back = sub_admin("back", [](core::SubAdmin& s) { s.quota_exceeded = true; });
  std::string nodes = std::to_string(n0) + "," + std::to_string(n1);
  owned("o1", over, std::nullopt, [&](core::User& u) { u.allowed_nodes = nodes; });
  owned("b1", back, "SUB_ADMIN_QUOTA", [&](core::User& u) {
    u.allowed_nodes = nodes;
    u.disabled_until = timeutil::add_days(timeutil::now_local(), 3650);
  });

  real_pass();

  core::User o1 = reload("o1"), b1 = reload("b1");
  EXPECT_EQ(o1.disable_reason, "SUB_ADMIN_QUOTA");
  EXPECT_EQ(o1.disabled_until, timeutil::add_days(timeutil::now_local(), 3650));
  EXPECT_EQ(b1.disable_reason, std::nullopt);
  EXPECT_EQ(b1.disabled_until, std::nullopt);
  // The healthy agent was told of both; the failing one was tried.
  std::set<std::string> told;
  for (const testing::Json& batch : batches(0)) {
    for (const testing::Json& command : batch) {
      if (command.contains("username")) {
        told.insert(command.at("command").get<std::string>() + " " +
                    command.at("username").get<std::string>());
      }
    }
  }
  EXPECT_TRUE(told.contains("enable_user b1")) << ::testing::PrintToString(told);
  EXPECT_NE(std::find_if(told.begin(), told.end(),
                         [](const std::string& c) { return c.ends_with(" o1"); }),
            told.end())
      << ::testing::PrintToString(told);
  EXPECT_GT(requests(1), 0u);
}

// A reseller's wallet runs dry and is topped up again, with the real workers: the hold and its end
// touch only the users that were on, and one whose own time ran out meanwhile stays off.
TEST_P(SubAdminLimitsTest, TheEndOfAHoldBringsBackOnlyTheUsersItTookOff) {
  standins_->install("nft");
  openvpn::set_local_console_host("127.0.0.2");  // nothing listens there
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.allocation_mode = "credit";
    s.wallet_balance = 10.0;
    s.price_per_gb = 1;
  });
  const timeutil::DateTime now = timeutil::now_local();
  owned("on", shop);
  owned("runs_out", shop, {}, [&](core::User& u) { u.expiry_date = timeutil::add_days(now, 2); });
  owned("by_hand", shop);
  owned("manual", shop);
  owned("penalty", shop, "CONNECTION_LIMIT_PENALTY",
        [&](core::User& u) { u.disabled_until = timeutil::add_days(now, 10); });
  // The status switch's disable stores "GENERAL_DISABLE".
  ASSERT_TRUE(disable_user_completely(database(), client_, "by_hand"));
  ASSERT_TRUE(disable_user_completely(database(), client_, "manual", "MANUAL_DISABLE"));
  const std::map<std::string, core::User> before = {
      {"by_hand", reload("by_hand")}, {"manual", reload("manual")}, {"penalty", reload("penalty")}};
  ASSERT_EQ(before.at("by_hand").disable_reason, "GENERAL_DISABLE");
  auto limits_pass = [&](double wallet) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(uow, "UPDATE sub_admin SET wallet_balance = :w WHERE id = :id",
                  {{"w", wallet}, {"id", shop}});
      // A top-up switches the account on again, as its edit page does.
      if (wallet > 0)
        db::execute(uow,
                    "UPDATE sub_admin SET is_active = :on, quota_exceeded = :off WHERE id = :id",
                    {{"on", true}, {"off", false}, {"id", shop}});
    }));
    real_pass();
  };

  limits_pass(0);
  for (const char* name : {"on", "runs_out"}) {
    EXPECT_EQ(reload(name).disable_reason, "SUB_ADMIN_NO_BALANCE") << name;
    EXPECT_TRUE(reload(name).disabled_until.has_value()) << name;
  }
  // The user's own time runs out while its reseller is held.
  timeutil::advance(3 * 86400.0);
  limits_pass(50);

  EXPECT_EQ(reload("on").disable_reason, std::nullopt);
  EXPECT_EQ(reload("on").disabled_until, std::nullopt);
  EXPECT_EQ(reload("runs_out").disable_reason, "SUB_ADMIN_NO_BALANCE");
  EXPECT_TRUE(reload("runs_out").disabled_until.has_value());
  for (const auto& [name, old] : before) {
    SCOPED_TRACE(name);
    const core::User row = reload(name);
    EXPECT_EQ(row.disable_reason, old.disable_reason);
    EXPECT_EQ(row.disabled_until, old.disabled_until);
  }
  std::set<std::string> enabled;
  for (const core::UserLog& line : audit("MANUAL_ENABLE")) enabled.insert(line.username);
  EXPECT_EQ(enabled, std::set<std::string>{"on"});
}

TARVO_ON_BOTH_ENGINES(SubAdminLimitsTest);

}  // namespace
}  // namespace tarvo::users
