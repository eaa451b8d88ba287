// The connection-limit ban repair page through the web application on both engines under the
// test clock (2024-03-20 12:00:00.25): bans ended at now and before are lifted through the enable
// operation and saved, bans with 59.7 s and 0.4 s left wait, other disables are not listed, a
// failing enable is shown and not counted, names are escaped, and only the main admin gets in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "db/model.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sync_worker.hpp"
#include "support/traffic_reset_checks.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::RouteReply;
using timeutil::DateTime;

using testing::kWg1Public;
constexpr const char* kHead =
    "<h3>⏱ Server Time: 2024-03-20 12:00:00.250000</h3><br><hr><br>Found ";
constexpr const char* kLifted = "<span style='color:green'>✅ UNBANNED SUCCESSFULLY</span>";

class FixBansTest : public testing::UserRouteTest {
 protected:
  std::vector<std::string> tools() override { return session_tools(); }
  void before_start() override {
    wireguard::reset_wg1_sync_flags();
    root().write(wireguard::WG1_BASE, "[Interface]\nPrivateKey = x\n");
  }
  void before_stop() override { wireguard::reset_wg1_sync_flags(); }

  // A user banned until `seconds` from now (null: no end) for `reason`.
  void banned(const std::string& name, std::optional<double> seconds,
              const std::string& reason = "CONNECTION_LIMIT",
              const std::function<void(core::User&)>& edit = {}) {
    user(name, std::nullopt, [&](core::User& u) {
      u.disable_reason = reason;
      if (seconds) u.disabled_until = timeutil::add_seconds(timeutil::now_local(), *seconds);
      if (edit) edit(u);
    });
  }
  RouteReply page(const pyjson::Json& session = admin()) {
    return call("GET", "/sys/fix_bans", session);
  }
  static std::string line(const std::string& name, const std::string& until,
                          const std::string& result) {
    return "<b>User:</b> " + name + " | <b>Until:</b> " + until + " | " + result;
  }
  static std::string waiting(int seconds) {
    return "<span style='color:orange'>⏳ WAIT (" + std::to_string(seconds) + "s left)</span>";
  }
  // The user lines of the page, sorted (the database gives no order).
  static std::vector<std::string> user_lines(const std::string& body) {
    std::vector<std::string> out;
    for (size_t at = 0; at < body.size();) {
      size_t end = body.find("<br>", at);
      if (end == std::string::npos) end = body.size();
      if (body.compare(at, 12, "<b>User:</b>") == 0) out.push_back(body.substr(at, end - at));
      at = end + 4;
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> enable_audits() {
    db::UnitOfWork uow(database());
    std::vector<std::string> out;
    for (const core::UserLog& log :
         core::user_logs().select(uow, "WHERE action_type = 'MANUAL_ENABLE' ORDER BY username")) {
      out.push_back(log.username);
    }
    return out;
  }
};

TEST_P(FixBansTest, WithoutBansItShowsTheTimeAndACountOfZero) {
  banned("manual", -10, "MANUAL_DISABLE");
  banned("open", std::nullopt);
  RouteReply r = page();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(kHead) + "0 users with CONNECTION_LIMIT reason.<br><br>");
  EXPECT_EQ(reload("manual").disable_reason, "MANUAL_DISABLE");
  EXPECT_EQ(reload("open").disable_reason, "CONNECTION_LIMIT");
}

TEST_P(FixBansTest, LiftsEndedBansAndLeavesTheRunningOnes) {
  banned("at_now", 0);
  banned("penalty", -3600, "CONNECTION_LIMIT_PENALTY");
  banned("almost", 59.7);
  banned("nearly", 0.4, "CONNECTION_LIMIT_PENALTY");
  banned("manual", -10, "MANUAL_DISABLE");
  // Its ban is over but its time has run out too: it stays off, for its expiry.
  banned("lapsed", -10, "CONNECTION_LIMIT",
         [](core::User& u) { u.expiry_date = timeutil::add_days(timeutil::now_local(), -1); });
  RouteReply r = page();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with(std::string(kHead) + "5 users with CONNECTION_LIMIT reason."))
      << r.body;
  EXPECT_EQ(user_lines(r.body),
            (std::vector<std::string>{line("almost", "2024-03-20 12:00:59.950000", waiting(59)),
                                      line("at_now", "2024-03-20 12:00:00.250000", kLifted),
                                      line("lapsed", "2024-03-20 11:59:50.250000",
                                           "<span style='color:orange'>⚠ Enabled, but its time "
                                           "has run out: it cannot connect until it is "
                                           "renewed.</span>"),
                                      line("nearly", "2024-03-20 12:00:00.650000", waiting(0)),
                                      line("penalty", "2024-03-20 11:00:00.250000", kLifted)}));
  EXPECT_TRUE(r.body.ends_with("<br><hr><b>Successfully saved 2 changes to DB.</b>")) << r.body;
  for (const char* name : {"at_now", "penalty"}) {
    EXPECT_EQ(reload(name).disable_reason, std::nullopt) << name;
    EXPECT_EQ(reload(name).disabled_until, std::nullopt) << name;
  }
  EXPECT_EQ(reload("almost").disable_reason, "CONNECTION_LIMIT");
  EXPECT_EQ(reload("nearly").disable_reason, "CONNECTION_LIMIT_PENALTY");
  EXPECT_EQ(reload("manual").disable_reason, "MANUAL_DISABLE");
  EXPECT_EQ(reload("lapsed").disable_reason, "EXPIRED");
  EXPECT_FALSE(root().exists("/etc/openvpn/server/ccd/lapsed"));
  EXPECT_TRUE(root().exists("/etc/openvpn/server/ccd/at_now"));
  EXPECT_EQ(enable_audits(), (std::vector<std::string>{"at_now", "lapsed", "penalty"}));

  // Again: the lifted users are gone from the list, nothing is saved.
  RouteReply again = page();
  EXPECT_TRUE(again.body.starts_with(std::string(kHead) + "2 users")) << again.body;
  EXPECT_EQ(again.body.find("Successfully saved"), std::string::npos);
}

TEST_P(FixBansTest, AFailedEnableIsShownAndNotCounted) {
  standins_->reply_to("wg", {"set", "wg1", "peer", kWg1Public},
                      {.status = 1, .err = "Unable to modify interface"});
  banned("<b>fails</b>", -1, "CONNECTION_LIMIT", testing::give_wg1);
  RouteReply alone = page();
  EXPECT_EQ(user_lines(alone.body),
            std::vector<std::string>{
                line("&lt;b&gt;fails&lt;/b&gt;", "2024-03-20 11:59:59.250000",
                     "<span style='color:red'>❌ ERROR: enable_user returned false</span>")});
  EXPECT_EQ(alone.body.find("Successfully saved"), std::string::npos);

  banned("works", -1);
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow,
                "UPDATE \"user\" SET disable_reason = 'CONNECTION_LIMIT', disabled_until = :t"
                " WHERE username = '<b>fails</b>'",
                {{"t", timeutil::add_seconds(timeutil::now_local(), -1)}});
  }));
  RouteReply both = page();
  EXPECT_NE(both.body.find("❌ ERROR: enable_user returned false"), std::string::npos);
  EXPECT_NE(both.body.find(line("works", "2024-03-20 11:59:59.250000", kLifted)),
            std::string::npos);
  EXPECT_TRUE(both.body.ends_with("Successfully saved 1 changes to DB.</b>")) << both.body;
  // The page's commit also saves the failed user's cleared fields.
  EXPECT_EQ(reload("<b>fails</b>").disable_reason, std::nullopt);
}

// A row whose end is no date (a hand edit) is left out and named once; the others are lifted.
TEST_P(FixBansTest, AnUnreadableRowIsLeftOutAndTheOthersAreLifted) {
  if (engine() != db::Engine::sqlite) GTEST_SKIP() << "a PostgreSQL timestamp is always valid";
  banned("ended", -1);
  banned("broken", -1);
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow, "UPDATE \"user\" SET disabled_until = 'soon<' WHERE username = 'broken'");
  }));
  RouteReply r = page();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("CRITICAL ERROR"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(kLifted), std::string::npos) << r.body;
  EXPECT_EQ(reload("ended").disable_reason, std::nullopt);
  EXPECT_NE(panel_log().find("(broken) of table user cannot be read and is left out: its "
                             "disabled_until holds soon<, not a date-time"),
            std::string::npos)
      << panel_log();
}

TEST_P(FixBansTest, OnlyTheMainAdminGetsIn) {
  banned("at_now", 0);
  for (const pyjson::Json& session : {seller(sub_admin("shop")), pyjson::Json::object()}) {
    RouteReply r = page(session);
    EXPECT_EQ(r.status, 302);
    EXPECT_TRUE(r.location.ends_with("/login")) << r.location;
    EXPECT_EQ(r.session["_flashes"],
              json::parse(R"([["error", "You do not have permission to access this page."]])"));
  }
  EXPECT_EQ(reload("at_now").disable_reason, "CONNECTION_LIMIT");
}

TARVO_ON_BOTH_ENGINES(FixBansTest);

}  // namespace
}  // namespace tarvo::app
