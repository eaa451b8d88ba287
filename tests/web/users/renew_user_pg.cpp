// The renewal of one user through the web application on both engines under the test clock
// (2024-03-20 12:00:00.25): the new validity by case, the traffic reset with the session state
// saved and the sessions ended on the main server (recording occtl, kill and wg) and on an online
// node (a fake agent on 127.0.229.x), every disable reason cleared, the audit lines, the
// refusals (a sub-admin whose account cannot serve included), a failing enable and the user's
// edit lock.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/timeutil.hpp"
#include "support/pg_server_switch.hpp"
#include "support/traffic_reset_checks.hpp"
#include "support/user_route_fixture.hpp"
#include "users/edit/user_edit.hpp"

namespace tarvo::app {
namespace {

using pyjson::Json;
using tarvo::testing::HttpRequest;
using testing::RouteReply;
using timeutil::DateTime;

using testing::give_wg1;

constexpr int64_t kUsed = 1610612736;

class RenewTest : public testing::OneNodeRouteTest {
 protected:
  int agent_octet() const override { return 229; }

  // A user with traffic used, expired since yesterday and disabled for it.
  core::User add_user(const std::string& name, const std::function<void(core::User&)>& edit = {}) {
    return user(name, std::nullopt, [&](core::User& u) {
      u.download_bytes = kUsed;
      u.upload_bytes = 1536;
      u.total_used_bytes = kUsed + 1536;
      u.last_session_download = 5;
      u.last_session_upload = 6;
      u.expiry_date = timeutil::add_days(timeutil::now_local(), -1);
      u.disable_reason = "EXPIRED";
      u.disabled_until = timeutil::add_days(timeutil::now_local(), 3650);
      if (edit) edit(u);
    });
  }
  RouteReply renew(const std::string& name, const std::string& body = "",
                   const Json& session = admin()) {
    return send("POST", "/renew_user/" + name, session, body,
                body.empty() ? "" : "application/json");
  }
  // The users the node was told to kill in a batch of that command alone (the disconnect's;
  // the enable may send a kill among other commands).
  std::vector<std::string> disconnected_on_node() const {
    std::vector<std::string> out;
    for (const HttpRequest& request : agent_->requests()) {
      const Json commands = pyjson::loads(request.body).at("commands");
      if (commands.size() == 1 && commands[0].at("command") == "kill") {
        out.push_back(commands[0].at("username"));
      }
    }
    return out;
  }
};

constexpr const char* kEnableAudit = "MANUAL_ENABLE: User manually enabled by main_admin";

TEST_P(RenewTest, SetsTheNewValidityByCase) {
  const DateTime may_10{2024, 5, 10, 10, 0, 0, 0};
  struct Case {
    const char* name;
    const char* body;
    std::function<void(core::User&)> edit;
    int months;
    std::optional<DateTime> expiry;
    std::string activation;
    std::optional<int> pending;
    const char* new_expiry;
  };
  const Case cases[] = {
      {"future", "", [&](core::User& u) { u.expiry_date = may_10; }, 1,
       DateTime{2024, 6, 9, 10, 0, 0, 0}, "fixed_date", std::nullopt, "2024-06-09"},
      {"expired",
       R"({"duration_months": 2})",
       {},
       2,
       DateTime{2024, 5, 19, 23, 59, 59, 250000},
       "fixed_date",
       std::nullopt,
       "2024-05-19"},
      {"unlimited", R"({"duration_months": "2 "})", [](core::User& u) { u.expiry_date.reset(); }, 2,
       DateTime{2024, 5, 19, 23, 59, 59, 250000}, "fixed_date", std::nullopt, "2024-05-19"},
      {"waiting", "{}",
       [](core::User& u) {
         u.expiry_date.reset();
         u.activation_type = "flexible_days";
         u.pending_activation_days = 15;
       },
       1, DateTime{2024, 4, 19, 23, 59, 59, 250000}, "fixed_date", std::nullopt, "2024-04-19"},
      {"cut", R"({"duration_months": 2.9})", [&](core::User& u) { u.expiry_date = may_10; }, 2,
       DateTime{2024, 7, 9, 10, 0, 0, 0}, "fixed_date", std::nullopt, "2024-07-09"},
      {"back", R"({"duration_months": -1})", [&](core::User& u) { u.expiry_date = may_10; }, -1,
       DateTime{2024, 4, 10, 10, 0, 0, 0}, "fixed_date", std::nullopt, "2024-04-10"},
      {"fresh", R"({"duration_months": 3, "reset_expiry": "on"})",
       [&](core::User& u) {
         u.expiry_date = may_10;
         u.first_connection_at = DateTime{2024, 3, 1, 8, 0, 0, 0};
       },
       3, std::nullopt, "flexible_days", 90, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_user(c.name, c.edit);
    RouteReply r = renew(c.name, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["message"], std::string("User '") + c.name + "' renewed for " +
                                     std::to_string(c.months) + " month(s).");
    EXPECT_EQ(r.json["updated_user_status"]["username"], c.name);
    EXPECT_EQ(r.json["updated_user_status"]["is_active"], true);
    core::User after = reload(c.name);
    EXPECT_EQ(after.expiry_date, c.expiry);
    EXPECT_EQ(after.activation_type, c.activation);
    EXPECT_EQ(after.pending_activation_days, c.pending);
    EXPECT_EQ(after.disable_reason, std::nullopt);
    EXPECT_EQ(after.disabled_until, std::nullopt);
    const std::string expiry_text = c.new_expiry ? c.new_expiry : "Flexible (90 days)";
    EXPECT_EQ(audit(c.name),
              (std::vector<std::string>{"RENEW: Renewed for " + std::to_string(c.months) +
                                            " month(s). Traffic reset: False. Expiry reset: " +
                                            (c.new_expiry ? "False" : "True") +
                                            ". New expiry: " + expiry_text,
                                        kEnableAudit}));
    if (!c.new_expiry) {
      EXPECT_EQ(after.first_connection_at, std::nullopt);
    }
  }
  // No traffic reset was asked for: counters and sessions stay.
  EXPECT_EQ(reload("future").download_bytes, kUsed);
  EXPECT_TRUE(disconnected_on_node().empty());
}

TEST_P(RenewTest, ResetsTrafficOnlyForATrueWord) {
  core::with_traffic_state([](Json& state) {
    state["alice"] = {{"s1", {{"rx", 1}, {"tx", 2}}}};
    state["bob"] = {{"s2", {{"rx", 3}, {"tx", 4}}}};
  });
  for (const char* kept : {R"("no")", "2", "null"}) {
    const std::string name = std::string("kept") + (kept[0] == '"' ? "word" : kept);
    add_user(name);
    ASSERT_EQ(renew(name, std::string(R"({"reset_traffic": )") + kept + "}").status, 200) << kept;
    EXPECT_EQ(reload(name).download_bytes, kUsed) << kept;
  }
  EXPECT_TRUE(disconnected_on_node().empty());

  add_user("alice");
  RouteReply r = renew("alice", R"({"reset_traffic": "yes", "reset_expiry": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  testing::expect_zeroed(reload("alice"));
  EXPECT_EQ(reload("alice").last_updated, timeutil::now_local());
  EXPECT_EQ(r.json["updated_user_status"]["download_bytes"], 0);
  Json saved = pyjson::loads(root().read(core::TRAFFIC_STATE_FILE));
  EXPECT_FALSE(saved.contains("alice"));
  EXPECT_TRUE(saved.contains("bob"));
  EXPECT_EQ(disconnected_on_node(), std::vector<std::string>{"alice"});
  EXPECT_FALSE(standins_->calls("occtl").empty());
  EXPECT_EQ(audit("alice").front(),
            "RENEW: Renewed for 1 month(s). Traffic reset: True. Expiry reset: True. New expiry: "
            "Flexible (30 days)");
}

TEST_P(RenewTest, ClearsEveryDisableReason) {
  int n = 0;
  for (const char* reason :
       {"MANUAL_DISABLE", "SUB_ADMIN_QUOTA", "CONNECTION_LIMIT", "DATA_LIMIT_EXCEEDED"}) {
    const std::string name = "u" + std::to_string(n++);
    add_user(name, [&](core::User& u) {
      u.expiry_date = timeutil::add_days(timeutil::now_local(), 5);
      u.disable_reason = reason;
    });
    ASSERT_EQ(renew(name).status, 200) << reason;
    EXPECT_EQ(reload(name).disable_reason, std::nullopt) << reason;
    EXPECT_EQ(reload(name).disabled_until, std::nullopt) << reason;
  }
}

TEST_P(RenewTest, UnreadableMonthsFailWithTheReadingsText) {
  add_user("alice");
  const core::User before = reload("alice");
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"duration_months": "2.5"})", "invalid literal for int() with base 10: '2.5'"},
      {R"({"duration_months": null})",
       "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
      {"[1]", "Request body must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RouteReply r = renew("alice", c.body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json, nlohmann::json({{"success", false}, {"message", c.message}}));
  }
  RouteReply not_json = send("POST", "/renew_user/alice", admin(), "{", "application/json");
  EXPECT_EQ(not_json.status, 500);
  EXPECT_TRUE(std::string(not_json.json["message"]).starts_with("400 Bad Request"))
      << not_json.body;
  EXPECT_EQ(reload("alice").expiry_date, before.expiry_date);
  EXPECT_EQ(reload("alice").disable_reason, "EXPIRED");
  EXPECT_TRUE(audit("alice").empty());
  EXPECT_NE(panel_log().find("Renew Error for alice: invalid literal for int()"),
            std::string::npos);
}

TEST_P(RenewTest, RefusesUnknownForeignUsersAndSellersThatCannotServe) {
  const int64_t shop = sub_admin("shop");
  const int64_t other = sub_admin("other");
  const int64_t full = sub_admin("full", [](core::SubAdmin& s) {
    s.total_usage_quota_gb = 1;
    s.total_data_used_bytes = 1073741824;
  });
  const int64_t broke = sub_admin("broke", [](core::SubAdmin& s) {
    s.allocation_mode = "credit";
    s.wallet_balance = 0;
  });
  add_user("mine", [&](core::User& u) { u.sub_admin_id = shop; });
  add_user("nobodys");
  add_user("fulls", [&](core::User& u) { u.sub_admin_id = full; });
  add_user("brokes", [&](core::User& u) { u.sub_admin_id = broke; });
  struct Case {
    const char* name;
    Json session;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"ghost", admin(), 404, "User not found."},
      {"ghost", seller(shop), 404, "User not found."},
      {"mine", seller(other), 403, "Permission denied."},
      {"nobodys", seller(shop), 403, "Permission denied."},
      {"fulls", seller(full), 403, "Permission denied."},
      {"brokes", seller(broke), 403, "Permission denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.session.dump());
    RouteReply r = renew(c.name, "", c.session);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json, nlohmann::json({{"success", false}, {"message", c.message}}));
  }
  EXPECT_EQ(renew("mine", "", Json::object()).location, "/login");
  for (const char* name : {"mine", "nobodys", "fulls", "brokes"}) {
    EXPECT_EQ(reload(name).disable_reason, "EXPIRED") << name;
    EXPECT_TRUE(audit(name).empty()) << name;
  }

  EXPECT_EQ(renew("mine", "", seller(shop)).status, 200);
  EXPECT_EQ(audit("mine").back(), "MANUAL_ENABLE: User manually enabled by sub_admin");
  // The main admin renews any sub-admin's user, whatever that sub-admin's state.
  EXPECT_EQ(renew("fulls").status, 200);
}

TEST_P(RenewTest, AWireGuardStepThatFailsIsToldBesideTheRenewal) {
  standins_->reply_to("wg", {"set"}, {.status = 1, .err = "Unable to modify interface"});
  add_user("alice", give_wg1);
  RouteReply r = renew("alice");
  EXPECT_EQ(r.status, 200);
  const std::string failure =
      "WireGuard could not be updated: the main server's wg1 did not take the user's peer (the "
      "panel's log says why).";
  EXPECT_EQ(r.json["success"], true);
  EXPECT_EQ(r.json["message"], "User 'alice' renewed for 1 month(s); " + failure);
  EXPECT_EQ(r.json["warnings"], Json::array({failure}));
  EXPECT_EQ(r.json["updated_user_status"]["is_active"], true);
  EXPECT_EQ(reload("alice").expiry_date, (DateTime{2024, 4, 19, 23, 59, 59, 250000}));
  EXPECT_EQ(reload("alice").disable_reason, std::nullopt);
  EXPECT_EQ(audit("alice").front(),
            "RENEW: Renewed for 1 month(s). Traffic reset: False. Expiry reset: False. New "
            "expiry: 2024-04-19");
}

TEST_P(RenewTest, WaitsForAnEditOfTheSameUser) {
  core::User alice = add_user("alice");
  auto edit = std::make_unique<exec::KeyLocks::Guard>(users::lock_user_edit(alice.id));
  auto pending = std::async(std::launch::async, [&] { return renew("alice"); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_EQ(reload("alice").disable_reason, "EXPIRED");
  edit.reset();
  RouteReply r = pending.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(reload("alice").disable_reason, std::nullopt);
}

// The database goes away once the renewal is stored, while its audit line waits for the log
// table that a connection of the test's own holds locked: the renewal is answered as stored, with
// the parts after it that could not be done; the user's record is read again once the database is
// back within a few seconds, else the one the renewal stored is shown.
TEST_P(RenewTest, ARenewalStoredBeforeAnOutageIsAnsweredAsStored) {
  if (engine() != db::Engine::postgres) GTEST_SKIP() << "the outage is the server's";
  add_user("alice");
  timeutil::use_system_clock();  // the waits for the database run on the system clock
  for (const bool back : {true, false}) {
    SCOPED_TRACE(back ? "the database comes back" : "the database stays away");
    RouteReply r;
    tarvo::testing::pg_outage_at_lock(
        database(), "LOCK TABLE user_logs IN ACCESS EXCLUSIVE MODE", back,
        [this] { return panel_log(); }, [&] { r = renew("alice"); });
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["success"], true);
    const std::string message = r.json["message"];
    EXPECT_TRUE(message.starts_with("User 'alice' renewed for 1 month(s)")) << message;
    const std::string unread =
        "the renewed user could not be read back: the database cannot be reached";
    EXPECT_EQ(message.find(unread) != std::string::npos, !back) << message;
    EXPECT_EQ(r.json["updated_user_status"]["username"], "alice");
    EXPECT_EQ(reload("alice").disable_reason, std::nullopt);
  }
}

TARVO_ON_BOTH_ENGINES(RenewTest);

}  // namespace
}  // namespace tarvo::app
