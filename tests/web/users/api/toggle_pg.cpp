// The REST API's on/off switch of one user on both engines through the web application on
// loopback, with the main admin's key and sub-admins' key rows: the scope, the direction from
// the user's state, the reasons kept and named in the audit lines, the sub-admin's user limit
// on the way to an enable, a failed enable and disable, the commands a fake node agent receives,
// and the user's edit lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "support/api_user_fixture.hpp"
#include "support/http_server.hpp"
#include "users/edit/user_edit.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::RouteReply;

const json kDisabled = {{"success", true}, {"message", "User disabled"}, {"is_active", false}};
const json kEnabled = {{"success", true}, {"message", "User enabled"}, {"is_active", true}};

class ApiUserToggleTest : public testing::ApiUserTest {
 protected:
  RouteReply toggle(const std::string& name, const std::string& key) {
    return api("POST", "/api/v1/users/" + name + "/toggle", key, "", "");
  }
  bool held(const std::string& name) {
    core::User row = reload(name);
    return row.disabled_until && *row.disabled_until > timeutil::now_local();
  }
  // "<performed_by>|<details>" of the user's lines of one action.
  std::vector<std::string> lines(const std::string& name, const std::string& action) {
    std::vector<std::string> out;
    for (const core::UserLog& line : audit(name, action)) {
      out.push_back(line.performed_by + "|" + line.details.value_or(""));
    }
    return out;
  }
  static timeutil::DateTime days_ahead(int days) {
    return timeutil::add_days(timeutil::now_local(), days);
  }
};

TEST_P(ApiUserToggleTest, OnlyUsersInTheKeysScope) {
  const int64_t shop = sub_admin("shop");
  const std::string key = sub_admin_key(shop);
  user("theirs", sub_admin("other"));
  user("unowned");
  const json hidden = {{"success", false}, {"message", "User not found or permission denied"}};
  for (auto [name, k] : {std::pair<const char*, std::string>{"theirs", key},
                         {"unowned", key},
                         {"ghost", kMainKey}}) {
    SCOPED_TRACE(name);
    RouteReply reply = toggle(name, k);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.json, hidden);
  }
  EXPECT_FALSE(held("theirs"));
  EXPECT_FALSE(held("unowned"));
  // The main key reaches a sub-admin's user.
  EXPECT_EQ(toggle("theirs", kMainKey).json, kDisabled);
  EXPECT_TRUE(held("theirs"));
  EXPECT_EQ(lines("theirs", "MANUAL_DISABLE").back(),
            "API (Main Admin)|User disabled via API. Old reason: active");
}

TEST_P(ApiUserToggleTest, DisableKeepsOrSetsTheReasonAndNamesIt) {
  const int64_t shop = sub_admin("shop");
  const std::string key = sub_admin_key(shop);
  user("plain", shop);
  user("stale", shop, [](core::User& u) { u.disable_reason = "CONNECTION_LIMIT"; });
  users::set_user_live_status("plain", {2, 0});

  RouteReply reply = toggle("plain", key);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, kDisabled);
  core::User row = reload("plain");
  EXPECT_EQ(row.disable_reason, "GENERAL_DISABLE");
  EXPECT_EQ(row.disabled_until, days_ahead(3650));
  EXPECT_EQ(users::user_live_status("plain")->active, 0);
  EXPECT_EQ(lines("plain", "MANUAL_DISABLE"),
            (std::vector<std::string>{
                "System|User disabled. Reason: GENERAL_DISABLE",
                "API (Sub-Admin: shop)|User disabled via API. Old reason: active"}));

  EXPECT_EQ(toggle("stale", key).json, kDisabled);
  EXPECT_EQ(reload("stale").disable_reason, "CONNECTION_LIMIT");
  EXPECT_EQ(lines("stale", "MANUAL_DISABLE"),
            (std::vector<std::string>{
                "API (Sub-Admin: shop)|User disabled via API. Old reason: CONNECTION_LIMIT"}))
      << "the service writes no line when the reason stays";

  // Marked by its reseller's hold, not yet taken off: switched off by hand, it gets a reason of
  // its own, which the end of the hold leaves.
  user("marked", shop, [](core::User& u) { u.disable_reason = "SUB_ADMIN_QUOTA"; });
  EXPECT_EQ(toggle("marked", key).json, kDisabled);
  EXPECT_EQ(reload("marked").disable_reason, "GENERAL_DISABLE");
  EXPECT_EQ(reload("marked").disabled_until, days_ahead(3650));

  // Toggled again: enabled with the reason cleared.
  EXPECT_EQ(toggle("plain", key).json, kEnabled);
  row = reload("plain");
  EXPECT_EQ(row.disable_reason, std::nullopt);
  EXPECT_EQ(row.disabled_until, std::nullopt);
  EXPECT_EQ(lines("plain", "MANUAL_ENABLE"),
            (std::vector<std::string>{
                "System|User manually enabled by System",
                "API (Sub-Admin: shop)|User enabled via API. Old reason: GENERAL_DISABLE"}));
}

// An enable lifts the manual hold and nothing more: a user out of data or time stays off with the
// tick's reason, its limits and expiry as they are, in the words of the panel's switch.
TEST_P(ApiUserToggleTest, EnableKeepsAUserOutOfDataOrTimeOffAndSaysWhy) {
  user("capped", std::nullopt, [](core::User& u) {
    u.disable_reason = "MANUAL_DISABLE";
    u.disabled_until = days_ahead(3650);
    u.data_limit = 1;
    u.download_bytes = 2LL << 30;
  });
  user("lapsed", std::nullopt, [](core::User& u) { u.expiry_date = days_ahead(-1); });

  EXPECT_EQ(toggle("capped", kMainKey).json,
            json({{"success", true},
                  {"message",
                   "Enabled, but its data is used up: it cannot connect until its traffic is "
                   "reset or its limit raised."},
                  {"is_active", false}}));
  core::User row = reload("capped");
  EXPECT_EQ(row.disable_reason, "DATA_LIMIT_EXCEEDED");
  EXPECT_EQ(row.disabled_until, days_ahead(3650));
  EXPECT_EQ(row.data_limit, 1);
  EXPECT_FALSE(root().exists("/etc/openvpn/server/ccd/capped"));
  EXPECT_EQ(lines("capped", "MANUAL_ENABLE").back(),
            "API (Main Admin)|User enabled via API. Old reason: MANUAL_DISABLE");

  // Not active only for its expiry, and never disabled: now stored off, the expiry unchanged.
  EXPECT_EQ(toggle("lapsed", kMainKey).json,
            json({{"success", true},
                  {"message",
                   "Enabled, but its time has run out: it cannot connect until it is renewed."},
                  {"is_active", false}}));
  row = reload("lapsed");
  EXPECT_EQ(row.expiry_date, days_ahead(-1));
  EXPECT_EQ(row.disable_reason, "EXPIRED");
  EXPECT_TRUE(held("lapsed"));
  EXPECT_FALSE(root().exists("/etc/openvpn/server/ccd/lapsed"));
  EXPECT_EQ(lines("lapsed", "MANUAL_ENABLE").back(),
            "API (Main Admin)|User enabled via API. Old reason: disabled");
  // Toggled again it is still not active: enabled again, held again.
  EXPECT_EQ(toggle("lapsed", kMainKey).json["is_active"], false);
  EXPECT_EQ(reload("lapsed").disable_reason, "EXPIRED");
}

TEST_P(ApiUserToggleTest, TheSubAdminsUserLimitHoldsOnlyEnables) {
  const json refused = {{"success", false},
                        {"message", "Sub-admin user limit exceeded. Cannot enable more users."}};
  struct Case {
    const char* what;
    std::optional<int> limit;
    int owned;  // the users it owns, the toggled one included
    bool enables;
  };
  const Case cases[] = {
      {"at its limit", 3, 3, false},   {"over its limit", 2, 3, false},
      {"below its limit", 4, 3, true}, {"no limit", std::nullopt, 3, true},
      {"a limit of 0", 0, 1, false},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t shop = sub_admin([&](core::SubAdmin& s) { s.max_users_limit = c.limit; });
    const std::string key = sub_admin_key(shop);
    const std::string off = "off" + std::to_string(made);
    const std::string on = "on" + std::to_string(made++);
    user(off, shop, [&](core::User& u) {
      u.disable_reason = "MANUAL_DISABLE";
      u.disabled_until = days_ahead(10);
    });
    if (c.owned > 1) user(on, shop);
    for (int i = 2; i < c.owned; ++i) user(on + "_" + std::to_string(i), shop);

    RouteReply reply = toggle(off, key);
    if (c.enables) {
      EXPECT_EQ(reply.json, kEnabled);
    } else {
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.json, refused);
      EXPECT_TRUE(held(off));
      EXPECT_TRUE(audit(off, "MANUAL_ENABLE").empty());
      // The main key is never limited; a disable never refused.
      if (c.owned > 1) {
        EXPECT_EQ(toggle(on, key).json, kDisabled);
      }
      EXPECT_EQ(toggle(off, kMainKey).json, kEnabled);
    }
  }
}

TEST_P(ApiUserToggleTest, AFailedEnableAnswersEnableFailed) {
  // wg1 needs an address that the broken subnet cannot give: the enable reports failure.
  restart(std::string(R"({"wg1_subnet": "not-a-network", )") + (kSettings + 1));
  user("alice", std::nullopt, [](core::User& u) {
    u.enable_wg1 = true;
    u.wg1_private_key = "YGoKDDLKQXlnWiiI+0IuhPg4enMbdIhwrhUCqYVBS2g=";
    u.wg1_public_key = "gO6YZT2MmnAQWLW+fuueZXcIOUIbU9JYQwU7C/2AcjI=";
    u.disable_reason = "MANUAL_DISABLE";
    u.disabled_until = days_ahead(1);
  });
  RouteReply reply = toggle("alice", kMainKey);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json,
            json({{"success", false}, {"message", "Enable failed"}, {"is_active", false}}));
  EXPECT_EQ(reload("alice").disabled_until, std::nullopt) << "cleared before the enable";
  for (const std::string& line : lines("alice", "MANUAL_ENABLE")) {
    EXPECT_FALSE(line.starts_with("API")) << line;
  }
}

TEST_P(ApiUserToggleTest, AnEnableWithWireGuardLeftUndoneSaysBoth) {
  standins_->reply_to("wg", {"set"}, {.status = 1, .err = "Unable to modify interface"});
  user("alice", std::nullopt, [](core::User& u) {
    u.enable_wg1 = true;
    u.wg1_private_key = "YGoKDDLKQXlnWiiI+0IuhPg4enMbdIhwrhUCqYVBS2g=";
    u.wg1_public_key = "gO6YZT2MmnAQWLW+fuueZXcIOUIbU9JYQwU7C/2AcjI=";
    u.wg1_ip = "10.201.0.5";
    u.disable_reason = "MANUAL_DISABLE";
    u.disabled_until = days_ahead(1);
  });
  RouteReply reply = toggle("alice", kMainKey);
  EXPECT_EQ(reply.status, 200);
  const std::string failure =
      "WireGuard could not be updated: the main server's wg1 did not take the user's peer (the "
      "panel's log says why).";
  EXPECT_EQ(reply.json, json({{"success", true},
                              {"message", "User enabled; " + failure},
                              {"is_active", true},
                              {"warnings", {failure}}}));
  EXPECT_EQ(reload("alice").disable_reason, std::nullopt);
  EXPECT_EQ(lines("alice", "MANUAL_ENABLE").size(), 2u) << "the enable's and the API's";
}

TEST_P(ApiUserToggleTest, ADisableTheDatabaseRefusesAnswersDisableFailed) {
  user("alice");
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    if (engine() == db::Engine::sqlite) {
      db::execute(uow,
                  "CREATE TRIGGER keep_users BEFORE UPDATE ON \"user\" "
                  "BEGIN SELECT RAISE(ABORT, 'user rows are kept'); END");
    } else {
      db::execute(uow,
                  "CREATE FUNCTION keep_users() RETURNS trigger AS $$ BEGIN "
                  "RAISE EXCEPTION 'user rows are kept'; END $$ LANGUAGE plpgsql");
      db::execute(uow,
                  "CREATE TRIGGER keep_users BEFORE UPDATE ON \"user\" "
                  "FOR EACH ROW EXECUTE FUNCTION keep_users()");
    }
  }));
  RouteReply reply = toggle("alice", kMainKey);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json,
            json({{"success", false}, {"message", "Disable failed"}, {"is_active", true}}));
  EXPECT_FALSE(held("alice"));
  EXPECT_TRUE(audit("alice", "MANUAL_DISABLE").empty());
  EXPECT_NE(panel_log().find("DB Error in disable_user for alice: "), std::string::npos);
}

TEST_P(ApiUserToggleTest, TheUsersNodesGetTheDisable) {
  // The two engines' runs of this case may overlap: an agent address for each.
  const std::string address = engine() == db::Engine::sqlite ? "127.0.202.1" : "127.0.202.101";
  tarvo::testing::HttpServer agent(
      [](const tarvo::testing::HttpRequest&) {
        return tarvo::testing::HttpReply::json(R"({"success": true, "results": []})");
      },
      address, 7506);
  int64_t node_id = 0;
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::Node node;
    node.name = "edge";
    node.ip_address = address;
    node.status = "online";
    node.communication_method = "direct_tcp";
    core::nodes().insert(uow, node);
    node_id = node.id;
  }));
  user("erin", std::nullopt, [&](core::User& u) { u.allowed_nodes = std::to_string(node_id); });
  EXPECT_EQ(toggle("erin", kMainKey).json, kDisabled);
  bool killed = false;
  for (const tarvo::testing::HttpRequest& request : agent.requests()) {
    // The status probes that tell whether the node was reached carry no command.
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) continue;
    const json commands = body.contains("commands") ? body["commands"] : json::array({body});
    for (const json& command : commands) {
      if (command.value("command", "") == "kill" && command.value("username", "") == "erin") {
        killed = true;
      }
    }
  }
  EXPECT_TRUE(killed) << agent.request_count() << " requests";
}

TEST_P(ApiUserToggleTest, TheToggleWaitsForTheUsersEditLock) {
  core::User fay = user("fay");
  auto lock = std::make_unique<exec::KeyLocks::Guard>(users::lock_user_edit(fay.id));
  std::atomic<bool> answered{false};
  std::thread call([&] {
    toggle("fay", kMainKey);
    answered = true;
  });
  // A real wait: the toggle runs on the server's worker and only a lock release can free it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered.load());
  EXPECT_FALSE(held("fay"));
  lock.reset();
  call.join();
  EXPECT_TRUE(held("fay"));
}

TARVO_ON_BOTH_ENGINES(ApiUserToggleTest);

}  // namespace
}  // namespace tarvo::app
