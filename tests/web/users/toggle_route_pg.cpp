// The status toggle, a user's node list and sign-out on both engines, through the real HTTP
// server on loopback: the refusals in their order, what the isActive value asks for, the
// record the toggle answers, and the login page the sign-out goes to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/model/audit.hpp"
#include "support/user_route_fixture.hpp"
#include "users/edit/user_edit.hpp"

namespace tarvo::app {
namespace toggle_route_pg {
namespace {

// Replies are compared as plain JSON, whatever the order of their keys.
using Json = nlohmann::json;
using testing::RouteReply;

// Sends toggles over HTTP, then reads the stored row back, so a test can hold what the reply
// claims against what was really written.
class UserToggleRouteTest : public testing::UserRouteTest {
 protected:
  // Body and content type go out as given, not built from a JSON value, so that a test can send
  // broken JSON or a wrong type.
  RouteReply toggle(const std::string& name, const Json& session, const std::string& body,
                    const std::string& type = "application/json") {
    return send("POST", "/toggle_user_status/" + name, session, body, type);
  }
  // A user counts as held while disabled_until lies ahead of the present local time; null or a
  // past date means not held. The row is loaded afresh on each call, and disable_reason plays no
  // part, so tests check the reason separately.
  bool held(const std::string& name) {
    core::User row = reload(name);
    return row.disabled_until && *row.disabled_until > timeutil::now_local();
  }
};

// The order shows where a request breaks two rules at once: ghost without a session gets 401, not
// 404, and ghost asked for by a seller gets 404, not 403.
TEST_P(UserToggleRouteTest, RefusalsComeInOrderAndChangeNothing) {
  int64_t shop = sub_admin("shop");
  int64_t other = sub_admin("other");
  user("mine", shop);
  user("theirs", other);
  user("unowned");
  const Json failure = {{"success", false}};
  struct Case {
    std::string name;
    Json session;
    std::string body, type;
    int status;
    std::string message;  // "" when the reply is not this route's JSON
  };
  // A valid disable. Were one of the refused requests to go through with it, the user would get a
  // disabled_until, which the closing loop would find.
  const std::string off = R"({"isActive": false})";
  // The second row has the main_admin role but logged_in false, so the role alone does not let it
  // in. A user without an owner is as closed to a seller as another seller's. The last two bodies
  // are valid JSON but no objects: they pass the parser and end as 500, where the broken text ends
  // as 400.
  const std::vector<Case> cases = {
      {"ghost", Json::object(), off, "application/json", 401, "Unauthorized"},
      {"mine",
       {{"logged_in", false}, {"user_role", "main_admin"}},
       off,
       "application/json",
       401,
       "Unauthorized"},
      {"ghost", admin(), off, "application/json", 404, "User not found"},
      {"ghost", seller(shop), off, "application/json", 404, "User not found"},
      {"theirs", seller(shop), off, "application/json", 403, "Permission denied."},
      {"unowned", seller(shop), off, "application/json", 403, "Permission denied."},
      {"mine", seller(shop), off, "text/plain", 415, ""},
      {"mine", seller(shop), "{isActive", "application/json", 400, ""},
      {"mine", seller(shop), "[1]", "application/json", 500, "Internal Server Error"},
      {"mine", seller(shop), "null", "application/json", 500, "Internal Server Error"},
  };
  for (const Case& c : cases) {
    RouteReply reply = toggle(c.name, c.session, c.body, c.type);
    EXPECT_EQ(reply.status, c.status) << c.name << " " << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(reply.json, Json({{"success", false}, {"message", c.message}})) << c.name;
    } else {
      // For the 415 and 400 replies the test asks just that they lack this route's "success" key;
      // their wording is left open.
      EXPECT_FALSE(reply.json.is_object() && reply.json.contains("success")) << reply.body;
    }
  }
  // The three users were created without a hold, so a date found here would mean that a refused
  // request had written. ghost has no row to check.
  for (const char* name : {"mine", "theirs", "unowned"}) {
    EXPECT_FALSE(reload(name).disabled_until) << name;
  }
}

// The value is judged as Python judges truth: a non-empty string, list or object enables whatever
// it contains, so the text "false" enables, while zero, null and empty values disable. A missing
// key disables too, and the key is case-sensitive, which is why "isactive": true switches the user
// off.
TEST_P(UserToggleRouteTest, IsActiveTruthinessChoosesEnableOrDisable) {
  user("alice");
  struct Case {
    std::string body;
    bool enables;
  };
  const std::vector<Case> cases = {
      {R"({"isActive": true})", true},
      {R"({"isActive": 1})", true},
      {R"({"isActive": "false"})", true},
      {R"({"isActive": "0"})", true},
      {R"({"isActive": [0]})", true},
      {R"({"isActive": {"a": 0}})", true},
      {R"({"isActive": false})", false},
      {R"({"isActive": null})", false},
      {R"({"isActive": 0})", false},
      {R"({"isActive": ""})", false},
      {R"({"isActive": []})", false},
      {R"({"isActive": {}})", false},
      {R"({})", false},
      {R"({"isactive": true})", false},
  };
  for (const Case& c : cases) {
    // Start from the opposite state, so each case shows a change.
    std::string first = c.enables ? R"({"isActive": false})" : R"({"isActive": true})";
    // The asserts stop the test here, since a case that starts from the wrong state would prove
    // nothing.
    ASSERT_EQ(toggle("alice", admin(), first).status, 200);
    // For an enabling case the opening toggle was a disable, so held must be true, the same value
    // as c.enables; after the case itself it must be the reverse.
    ASSERT_EQ(held("alice"), c.enables);
    RouteReply reply = toggle("alice", admin(), c.body);
    ASSERT_EQ(reply.status, 200) << c.body << reply.body;
    EXPECT_EQ(held("alice"), !c.enables) << c.body;
    EXPECT_EQ(reply.json["success"], true);
    EXPECT_EQ(reply.json["message"], c.enables ? "Enabled" : "Disabled");
    // The key is left out altogether when there is nothing to warn of, rather than sent as an
    // empty list.
    EXPECT_FALSE(reply.json.contains("warnings"));
    EXPECT_EQ(reply.json["status"]["username"], "alice");
    EXPECT_EQ(reply.json["status"]["is_active"], c.enables) << c.body;
  }
}

// An enable lifts the manual hold and nothing more: a user whose time has run out or whose data
// is used up stays off with the tick's reason, its OpenVPN client file is not put back, and the
// reply says why and what lifts it. The renewal or the reset then brings it back.
TEST_P(UserToggleRouteTest, AnEnableLeavesAUserWithoutTimeOrDataOffAndSaysWhy) {
  const auto past = timeutil::add_days(timeutil::now_local(), -3);
  const auto expire = [past](core::User& u) { u.expiry_date = past; };
  // 1 << 30 is 1073741824 bytes, one binary gigabyte, so the download alone meets the 1 GB limit
  // exactly: reaching the limit is enough, it need not be passed.
  const auto use_up = [](core::User& u) {
    u.data_limit = 1;
    u.data_limit_unit = "GB";
    u.download_bytes = int64_t{1} << 30;
  };
  user("lapsed", std::nullopt, expire);
  user("drained", std::nullopt, use_up);
  user("both", std::nullopt, [&](core::User& u) {
    expire(u);
    use_up(u);
  });
  user("fine");
  struct Case {
    const char* name;
    const char* message;
    const char* reason;  // "" for none
    const char* lift;    // the route and body that bring the user back
    const char* body;
  };
  // When time and data are both gone the message names both, but the single stored reason is the
  // data one. Its cure must then deal with both at once: a renewal with reset_traffic set, where
  // lapsed needs the renewal alone.
  const std::vector<Case> cases = {
      {"lapsed", "Enabled, but its time has run out: it cannot connect until it is renewed.",
       "EXPIRED", "/renew_user/", R"({"duration_months": 1})"},
      {"drained",
       "Enabled, but its data is used up: it cannot connect until its traffic is reset or its "
       "limit raised.",
       "DATA_LIMIT_EXCEEDED", "/reset_traffic/", "{}"},
      {"both",
       "Enabled, but its time has run out and its data is used up: it cannot connect until it "
       "is renewed with its traffic reset.",
       "DATA_LIMIT_EXCEEDED", "/renew_user/", R"({"duration_months": 1, "reset_traffic": true})"},
      {"fine", "Enabled", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ccd = std::string("/etc/openvpn/server/ccd/") + c.name;
    ASSERT_EQ(toggle(c.name, admin(), R"({"isActive": false})").status, 200);
    // The file has to be gone before the enable, or finding it later would not show who put it
    // there.
    ASSERT_FALSE(root().exists(ccd));
    RouteReply reply = toggle(c.name, admin(), R"({"isActive": true})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json["message"], c.message);
    EXPECT_FALSE(reply.json.contains("warnings"));
    // An empty reason marks the one user who really comes back. For lapsed this is true, so the
    // checks below expect is_active false, a hold, the reason EXPIRED and no client file; for fine
    // each of them turns round.
    const bool kept_off = *c.reason != '\0';
    EXPECT_EQ(reply.json["status"]["is_active"], !kept_off);
    EXPECT_EQ(held(c.name), kept_off);
    // The missing reason has two forms: nullopt in the row and an explicit null in the reply.
    EXPECT_EQ(reload(c.name).disable_reason,
              kept_off ? std::optional<std::string>(c.reason) : std::nullopt);
    EXPECT_EQ(reply.json["status"]["disable_reason"],
              kept_off ? nlohmann::json(c.reason) : nlohmann::json(nullptr));
    EXPECT_EQ(root().exists(ccd), !kept_off);
    // fine is already back and has no route to call.
    if (!kept_off) continue;
    // The route's prefix and the name make the path, as in /renew_user/lapsed. No second toggle
    // follows: the renewal or reset must itself drop the hold and restore the file.
    RouteReply lifted = post_json(std::string(c.lift) + c.name, admin(), c.body);
    ASSERT_EQ(lifted.status, 200) << lifted.body;
    EXPECT_FALSE(held(c.name));
    EXPECT_TRUE(root().exists(ccd));
  }
}

// Three starting reasons meet the same disable: none becomes GENERAL_DISABLE, EXPIRED stays, and
// SUB_ADMIN_NO_BALANCE is overwritten.
TEST_P(UserToggleRouteTest, DisableKeepsAReasonOrSetsTheGeneralOne) {
  int64_t shop = sub_admin("shop");
  user("plain", shop);
  user("lapsed", shop, [](core::User& u) { u.disable_reason = "EXPIRED"; });
  // Marked by its reseller's hold, not yet taken off: switched off by hand, it stays off after it.
  user("marked", shop, [](core::User& u) { u.disable_reason = "SUB_ADMIN_NO_BALANCE"; });
  // A live status that is not all zero is set before the disable, and the reply for plain must
  // still report active as 0.
  users::set_user_live_status("plain", {2, 0});
  const auto now = timeutil::now_local();
  for (auto [name, reason] : {std::pair{"plain", "GENERAL_DISABLE"},
                              {"lapsed", "EXPIRED"},
                              {"marked", "GENERAL_DISABLE"}}) {
    RouteReply reply = toggle(name, seller(shop), R"({"isActive": false})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    core::User row = reload(name);
    EXPECT_EQ(row.disable_reason, reason);
    // A disable by hand is a date far ahead, 3650 days or about ten years, rather than a flag of
    // its own. A kept reason such as EXPIRED gets the same date.
    EXPECT_EQ(row.disabled_until, timeutil::add_days(now, 3650));
    EXPECT_EQ(reply.json["status"]["disable_reason"], reason);
    EXPECT_EQ(reply.json["status"]["active"], 0) << name;
    EXPECT_EQ(reply.json["status"]["is_active"], false);
  }
  // Enabling clears both and is audited with the session's role.
  RouteReply reply = toggle("lapsed", seller(shop), R"({"isActive": true})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // This user carries the reason EXPIRED but was given no past expiry date here, so the enable
  // clears it: the actual date decides, not the old reason.
  EXPECT_EQ(reload("lapsed").disable_reason, std::nullopt);
  EXPECT_EQ(reply.json["status"]["disabled_until"], nullptr);
  EXPECT_EQ(reply.json["status"]["is_active"], true);
  db::UnitOfWork uow(database());
  // The test made one enable among its toggles, hence exactly one row; the disables are logged
  // under another action type.
  auto logs = core::user_logs().select(uow, "WHERE action_type = :a", {{"a", "MANUAL_ENABLE"}});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].details, "User manually enabled by sub_admin");
}

// The performer is stored twice: as readable text, and as the sub-admin's id, which stays null
// when the main admin acts.
TEST_P(UserToggleRouteTest, TheAdminWhoSwitchesIsTheAuditedPerformer) {
  int64_t shop = sub_admin("shop");
  user("by-admin", shop);
  user("by-seller", shop);
  struct Case {
    const char* name;
    Json session;
    const char* performer;
    std::optional<int64_t> acting;
  } cases[] = {{"by-admin", admin(), "Main Admin", std::nullopt},
               {"by-seller", seller(shop), "Sub-Admin: shop", shop}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Disable comes first, so that the enable has a hold to lift; the expected list below relies
    // on this order.
    for (const char* body : {R"({"isActive": false})", R"({"isActive": true})"}) {
      ASSERT_EQ(toggle(c.name, c.session, body).status, 200) << body;
    }
    db::UnitOfWork uow(database());
    // Sorting by id gives the rows in the order they were written, which the comparison with the
    // expected pairs needs.
    auto logs = core::user_logs().select(uow, "WHERE username = :u ORDER BY id", {{"u", c.name}});
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& log : logs) {
      seen.emplace_back(log.action_type, log.performed_by);
      EXPECT_EQ(log.performed_by_sub_admin_id, c.acting) << log.action_type;
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"MANUAL_DISABLE", c.performer}, {"MANUAL_ENABLE", c.performer}}));
  }
}

TEST_P(UserToggleRouteTest, AFailedEnableAnswers500AndIsLogged) {
  // wg1 needs an address that the broken subnet cannot give: the enable reports failure.
  restart(R"({"wg1_subnet": "not-a-network"})");
  // The user has wg1 keys but no address, so the enable must look for one. The hold runs a day
  // ahead, so there is something to lift.
  user("alice", std::nullopt, [](core::User& u) {
    u.enable_wg1 = true;
    u.wg1_private_key = "YGxOJLKPBYhxFcdU+7VblKv9fjCnbGbdrjQSeRYNF2d=";
    u.wg1_public_key = "gO6YZT2MmnAQWLW+fuueZXcIOUIbU9JYQwU7C/2AcjI=";
    u.disable_reason = "MANUAL_DISABLE";
    u.disabled_until = timeutil::add_days(timeutil::now_local(), 1);
  });
  RouteReply reply = toggle("alice", admin(), R"({"isActive": true})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json,
            Json({{"success", false}, {"message", "Backend operation (enable/disable) failed."}}));
  // The old reason must survive, so that a failed enable does not leave the user looking enabled.
  EXPECT_EQ(reload("alice").disable_reason, "MANUAL_DISABLE");
  // The reply carries the bare message; the panel's log adds the user's name in front of it.
  EXPECT_NE(panel_log().find("Error toggling status for alice: Backend operation (enable/disable) "
                             "failed."),
            std::string::npos);
}

TEST_P(UserToggleRouteTest, WaitsForTheUsersEditLock) {
  core::User alice = user("alice");
  // Kept behind a pointer so that the lock can be released in mid-test by reset(), before the
  // scope ends. It is taken by the user's id, not the name.
  auto lock = std::make_unique<exec::KeyLocks::Guard>(users::lock_user_edit(alice.id));
  std::atomic<bool> answered{false};
  // The request blocks until it is answered, so it needs its own thread. The lambda uses the
  // test's locals by reference and has to be joined before they go away.
  std::thread call([&] {
    toggle("alice", admin(), R"({"isActive": false})");
    answered = true;
  });
  // A real wait: the toggle runs on the server's worker and only a lock release can free it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered.load());
  EXPECT_FALSE(held("alice"));
  // The release must come before the join: the other way round, the join would wait for a toggle
  // that waits for this lock.
  lock.reset();
  call.join();
  EXPECT_TRUE(answered.load());
  EXPECT_TRUE(held("alice"));
}

// Pieces are neither trimmed nor dropped: "1, 2" keeps the space in " 2", and "1," ends with an
// empty piece. An empty stored value is the exception, giving an empty list like null does, not a
// list with one empty string.
TEST_P(UserToggleRouteTest, UserNodesSplitAtEveryComma) {
  int64_t shop = sub_admin("shop");
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {{"1,2,5", {"1", "2", "5"}},
                                   {"1, 2", {"1", " 2"}},
                                   {"4,,9", {"4", "", "9"}},
                                   {"1,", {"1", ""}},
                                   {"", {}},
                                   {std::nullopt, {}}};
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string name = "u" + std::to_string(i);
    user(name, shop, [&](core::User& u) { u.allowed_nodes = cases[i].stored; });
    RouteReply reply = call("GET", "/get_user_nodes/" + name, seller(shop));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json, Json({{"success", true}, {"allowed_nodes", cases[i].pieces}})) << name;
  }
  // Owned by another seller, so the same row serves for the refusal to shop and for the main
  // admin, who may read it.
  user("theirs", sub_admin("other"), [](core::User& u) { u.allowed_nodes = "3"; });
  EXPECT_EQ(call("GET", "/get_user_nodes/theirs", nullptr).status, 401);
  EXPECT_EQ(call("GET", "/get_user_nodes/ghost", admin()).json["message"], "User not found");
  RouteReply refused = call("GET", "/get_user_nodes/theirs", seller(shop));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["message"], "Permission denied.");
  EXPECT_EQ(call("GET", "/get_user_nodes/theirs", admin()).json["allowed_nodes"], Json({"3"}));
}

// One thing outlives the sign-out, the message for the login page; the login keys of the seller's
// session must be gone.
TEST_P(UserToggleRouteTest, LogoutEmptiesTheSessionAndGoesToLogin) {
  const Json flashed = {
      {"_flashes", Json::array({Json::array({"info", "Logged out successfully."})})}};
  RouteReply reply = call("GET", "/logout", seller(4));
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.location, "/login");
  Json session = reply.session;
  // Taken out before the comparison, so the test holds whether or not the reply's session carries
  // this marker.
  session.erase("_permanent");
  EXPECT_EQ(session, flashed);
  // Without a session as well.
  EXPECT_EQ(call("GET", "/logout", nullptr).location, "/login");
}

// The redirect has to follow the configured path: with "control" set, the login page is
// /control/login and a plain /login would be wrong.
TEST_P(UserToggleRouteTest, LogoutUnderACustomAdminPath) {
  restart(R"({"custom_admin_path_enabled": true, "custom_admin_path": "control"})");
  RouteReply reply = call("GET", "/logout", admin());
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.location, "/control/login");
  EXPECT_FALSE(reply.session.contains("logged_in"));
}

// TEST_P bodies run once the suite is instantiated, which happens here for all tests above; a new
// TEST_P in this suite needs no line of its own.
TARVO_ON_BOTH_ENGINES(UserToggleRouteTest);

}  // namespace
}  // namespace toggle_route_pg
}  // namespace tarvo::app
