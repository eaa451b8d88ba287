// The usage reset of a sub-admin over the REST API on both engines over loopback: the counter
// and the flag cleared with one audit line, the switch-on of a standard sub-admin within its
// limits, the count of waiting users and their re-enabling, and a refused reactivation commit.
#include <chrono>

#include <gtest/gtest.h>

#include "support/sub_admin_api_fixture.hpp"

namespace tarvo::app {
namespace reset_pg {
namespace {

using nlohmann::json;
using testing::RouteReply;

constexpr int64_t kGB = 1073741824;

class ApiSubAdminResetTest : public testing::SubAdminApiTest {
 protected:
  std::vector<std::string> tools() override { return session_tools(); }
  RouteReply reset(int64_t id, const std::string& key = "main-key") {
    return api("POST", "/api/v1/sub_admins/" + std::to_string(id) + "/reset_usage", "", key);
  }
  static json done(const std::string& name, int count) {
    return {{"success", true},
            {"message", "Total data usage for '" + name + "' has been reset successfully. " +
                            std::to_string(count) +
                            " user(s) are being re-enabled in the background."}};
  }
};

TEST_P(ApiSubAdminResetTest, RefusalsWriteNothing) {
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) { s.total_data_used_bytes = 5; });
  const std::string key = sub_admin_key(shop);
  RouteReply refused = reset(shop, key);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json, json({{"success", false}, {"message", "Permission denied"}}));
  RouteReply missing = reset(shop + 1);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, json({{"success", false}, {"message", "Sub-admin not found."}}));
  EXPECT_EQ(stored(shop).total_data_used_bytes, 5);
  EXPECT_TRUE(actions_of("shop").empty());
}

TEST_P(ApiSubAdminResetTest, AnActiveSubAdminIsClearedAndItsWaitingUsersComeBack) {
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.total_usage_quota_gb = 1;
    s.total_data_used_bytes = 3 * kGB;
    s.quota_exceeded = true;
  });
  const auto later = timeutil::add_days(timeutil::now_local(), 5);
  for (const char* name : {"q1", "q2"}) {
    user(name, shop, [&](core::User& u) {
      u.disable_reason = "SUB_ADMIN_QUOTA";
      u.expiry_date = later;
    });
  }
  user("manual", shop, [](core::User& u) { u.disable_reason = "MANUAL_DISABLE"; });
  RouteReply reply = reset(shop);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, done("shop", 2));
  const core::SubAdmin row = stored(shop);
  EXPECT_EQ(row.total_data_used_bytes, 0);
  EXPECT_FALSE(row.quota_exceeded);
  EXPECT_EQ(row.total_usage_quota_gb, 1.0);
  EXPECT_EQ(actions_of("shop"),
            std::vector<std::string>{"RESET_TRAFFIC: Usage statistics reset via API."});
  const std::string log = panel_log();
  EXPECT_NE(log.find("API: Data usage for sub-admin 'shop' has been reset."), std::string::npos);
  EXPECT_NE(log.find("API: Re-enabling 2 users in the background for sub-admin 'shop'."),
            std::string::npos);
  EXPECT_TRUE(tarvo::testing::eventually(
      [&] {
        return !reload("q1").disable_reason.has_value() && !reload("q2").disable_reason.has_value();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(reload("manual").disable_reason, "MANUAL_DISABLE");

  // With no one waiting the count is 0.
  EXPECT_EQ(reset(shop).json, done("shop", 0));
}

TEST_P(ApiSubAdminResetTest, OnlyAStandardSubAdminWithinItsLimitsIsSwitchedOn) {
  const auto past = timeutil::add_days(timeutil::now_local(), -1);
  struct Case {
    const char* name;
    std::function<void(core::SubAdmin&)> edit;
    bool switched_on;
  };
  const Case cases[] = {
      {"within", [](core::SubAdmin& s) { s.total_usage_quota_gb = 1; }, true},
      {"expired", [&](core::SubAdmin& s) { s.expiry_date = past; }, false},
      {"zero quota", [](core::SubAdmin& s) { s.total_usage_quota_gb = 0; }, false},
      {"credit",
       [](core::SubAdmin& s) {
         s.allocation_mode = "credit";
         s.wallet_balance = 1000;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = sub_admin(c.name, [&](core::SubAdmin& s) {
      s.is_active = false;
      s.total_data_used_bytes = 7 * kGB;
      c.edit(s);
    });
    user(std::string(c.name) + "-user", id,
         [](core::User& u) { u.disable_reason = "SUB_ADMIN_DISABLED"; });
    RouteReply reply = reset(id);
    EXPECT_EQ(reply.json, done(c.name, c.switched_on ? 1 : 0));
    const core::SubAdmin row = stored(id);
    EXPECT_EQ(row.total_data_used_bytes, 0);
    EXPECT_EQ(row.is_active, c.switched_on);
    if (!c.switched_on) {
      EXPECT_NE(panel_log().find(std::string("API: Re-enabling 0 users in the background for "
                                             "sub-admin '") +
                                 c.name + "'."),
                std::string::npos);
    }
  }
}

TEST_P(ApiSubAdminResetTest, ARefusedSwitchOnKeepsTheClearedCounter) {
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.is_active = false;
    s.total_data_used_bytes = kGB;
    s.quota_exceeded = true;
  });
  // The database refuses to switch the sub-admin on.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    if (engine() == db::Engine::sqlite) {
      db::execute(uow,
                  "CREATE TRIGGER no_switch_on BEFORE UPDATE OF is_active ON sub_admin "
                  "WHEN NEW.is_active = 1 BEGIN SELECT RAISE(ABORT, 'switch-on refused'); END");
    } else {
      db::execute(uow,
                  "CREATE FUNCTION no_switch_on() RETURNS trigger AS $$ BEGIN "
                  "IF NEW.is_active THEN RAISE EXCEPTION 'switch-on refused'; END IF; "
                  "RETURN NEW; END $$ LANGUAGE plpgsql");
      db::execute(uow,
                  "CREATE TRIGGER no_switch_on BEFORE UPDATE ON sub_admin FOR EACH ROW "
                  "EXECUTE FUNCTION no_switch_on()");
    }
  }));
  RouteReply reply = reset(shop);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json,
            json({{"success", false}, {"message", "An internal server error occurred."}}));
  const core::SubAdmin row = stored(shop);
  EXPECT_EQ(row.total_data_used_bytes, 0);
  EXPECT_FALSE(row.quota_exceeded);
  EXPECT_FALSE(row.is_active);
  EXPECT_NE(
      panel_log().find("API Error resetting usage for sub-admin " + std::to_string(shop) + ": "),
      std::string::npos);
}

TARVO_ON_BOTH_ENGINES(ApiSubAdminResetTest);

}  // namespace
}  // namespace reset_pg
}  // namespace tarvo::app
