// The polled status views and the dashboard figures on both engines, through the real HTTP
// server on loopback: the session each needs, a sub-admin's own users only, a user's own
// subscription token for its data, the three-second cache of the counts on the manual clock,
// and the status flags at their edges.
#include <gtest/gtest.h>

#include "core/model/servers.hpp"
#include "support/user_route_fixture.hpp"
#include "users/subscription_token.hpp"
#include "users/token/failure_limit.hpp"

namespace tarvo::app {
namespace status_routes_pg {
namespace {

// Replies are compared as plain JSON, whatever the order of their keys.
using Json = nlohmann::json;
using testing::RouteReply;

// Limits are counted in binary units: a data_limit of 2 with unit GB is reached at 2 * 1073741824
// bytes, and 10 MB at 10 * 1048576. int64_t keeps products such as 100 * kGB from overflowing a
// 32-bit int.
constexpr int64_t kGB = 1073741824;
constexpr int64_t kMB = 1048576;

// Helpers shared by the status tests: moments relative to the panel's clock, the counts as one
// viewer sees them, node rows, and a fixed set of users sitting on the edges of the status flags.
class StatusRoutesTest : public testing::UserRouteTest {
 protected:
  // Counts from the panel's own clock, which moves in these tests through timeutil::advance, so
  // at(0) is the very instant the routes compare against. Static, so that the captureless lambdas
  // that edit users can call it.
  static timeutil::DateTime at(double seconds_from_now) {
    return timeutil::add_seconds(timeutil::now_local(), seconds_from_now);
  }
  // Drops the HTTP status: a refused call shows up as a mismatch in the compared JSON.
  Json stats(const Json& session) { return call("GET", "/get_online_stats", session).json; }
  // A node row with this status; nothing listens at its address.
  void node(const std::string& name, const std::string& status) {
    core::Node row;
    row.name = name;
    // The address depends on the engine alone, so nodes added in one test share it. That does no
    // harm here, since these tests count nodes by their stored status.
    row.ip_address = "127.0.179." + std::to_string(engine() == db::Engine::sqlite ? 1 : 101);
    row.status = status;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
  }
  // The users of one status: name -> edit, all owned by `owner`.
  void edge_users(std::optional<int64_t> owner) {
    // With an owner the names get an "s" in front, so "fine" becomes "sfine". The creation order
    // below matters: one test reads the polled list by position, with "fine" at index 6 and
    // "nolive" at 7.
    std::string p = owner ? "s" : "";
    // An expiry equal to the current instant already counts as expired. With "exppast" this makes
    // the two expired users, and both of them count as disabled as well.
    user(p + "expnow", owner, [](core::User& u) { u.expiry_date = at(0); });
    user(p + "exppast", owner, [](core::User& u) { u.expiry_date = at(-60); });
    // A hold that has run out no longer disables the user, even though disabled_until is still set
    // in the row. One second ahead, as for "heldfuture", still does.
    user(p + "heldpast", owner, [](core::User& u) { u.disabled_until = at(-1); });
    user(p + "heldfuture", owner, [](core::User& u) {
      u.disabled_until = at(1);
      u.disable_reason = "CONNECTION_LIMIT";
    });
    // Both directions add up against the limit: (1 GB - 10) + 10 is exactly 1 GB, and reaching the
    // limit is enough to be limited. This is the fourth disabled user, after the two expired ones
    // and "heldfuture".
    user(p + "atlimit", owner, [](core::User& u) {
      u.data_limit = 1;
      u.download_bytes = kGB - 10;
      u.upload_bytes = 10;
    });
    // A limit of 0 means no limit, so 100 GB of use leaves the user active.
    user(p + "zerolimit", owner, [](core::User& u) {
      u.data_limit = 0;
      u.download_bytes = 100 * kGB;
    });
    user(p + "fine", owner, [](core::User& u) { u.expiry_date = at(1); });
    // Has an unset download counter and gets no live status, to show that both are reported as 0.
    user(p + "nolive", owner, [](core::User& u) { u.download_bytes = std::nullopt; });
    // Live status is kept by user name, apart from the database row. "fine" has two connections
    // but counts as one online user; "heldfuture" has an entry with none and counts as offline.
    users::set_user_live_status(p + "fine", {2, 0});
    users::set_user_live_status(p + "heldfuture", {0, 0});
  }
};

TEST_P(StatusRoutesTest, WithoutASessionEveryViewRefuses) {
  user("alice");
  const Json refused = {{"success", false}, {"message", "Unauthorized"}};
  // Three ways of not being signed in: no session at all, logged_in false, and logged_in as an
  // empty string. The last two carry the main admin's role, so a role without a true logged_in
  // must open nothing.
  for (const Json& session : {Json(), Json({{"logged_in", false}, {"user_role", "main_admin"}}),
                              Json({{"logged_in", ""}, {"user_role", "main_admin"}})}) {
    // Existing and unknown names are both asked for: the refusal comes before the lookup, so the
    // reply does not tell which names exist.
    for (const char* path :
         {"/get_online_status", "/get_online_stats", "/get_traffic_usage/alice",
          "/get_user_data/alice", "/is_user_active/alice", "/get_traffic_stats",
          "/get_traffic_usage/ghost", "/get_user_data/ghost", "/is_user_active/ghost"}) {
      RouteReply reply = call("GET", path, session);
      EXPECT_EQ(reply.status, 401) << path << " " << session.dump();
      EXPECT_EQ(reply.json, refused) << path;
    }
    // The dashboard figures answer a missing session with a redirect to the login page, where the
    // polled views send a JSON 401.
    RouteReply dashboard = call("GET", "/get_dashboard_stats", session);
    EXPECT_EQ(dashboard.status, 302);
    EXPECT_EQ(dashboard.location, "/login");
  }
}

TEST_P(StatusRoutesTest, UserDataForItsOwnTokenOrASignedInViewer) {
  int64_t shop = sub_admin("shop");
  user("alice", shop, [](core::User& u) { u.token_salt = "pepper"; });
  user("bob", sub_admin("other"));
  // The salt is part of what the token is made from: for alice, whose row has the salt "pepper",
  // the token made without a salt must be refused.
  const std::string token = users::generate_obfuscated_token(kSecret, "alice", "pepper");
  const std::string unsalted = users::generate_obfuscated_token(kSecret, "alice", std::nullopt);
  const std::string bob_token = users::generate_obfuscated_token(kSecret, "bob", std::nullopt);
  struct Case {
    std::string path;
    Json session;
    int status;
  };
  // A null session stands for an anonymous caller, who needs the token of exactly that user and
  // gets 401 otherwise, for an unknown name too. With a session the token does not matter, and a
  // user outside the viewer's scope gives the same 404 as one that does not exist. "Alice" is a
  // miss on both engines: names are case-sensitive.
  const std::vector<Case> cases = {
      {"/get_user_data/alice?token=" + token, nullptr, 200},
      {"/get_user_data/alice?token=" + unsalted, nullptr, 401},
      {"/get_user_data/alice?token=" + bob_token, nullptr, 401},
      {"/get_user_data/alice?token=" + token.substr(0, 5), nullptr, 401},
      {"/get_user_data/alice?token=", nullptr, 401},
      {"/get_user_data/alice", nullptr, 401},
      {"/get_user_data/ghost?token=" + token, nullptr, 401},
      {"/get_user_data/alice", seller(shop), 200},
      {"/get_user_data/alice?token=wrong", seller(shop), 200},
      {"/get_user_data/alice", admin(), 200},
      {"/get_user_data/bob", seller(shop), 404},
      {"/get_user_data/ghost", seller(shop), 404},
      {"/get_user_data/ghost", admin(), 404},
      {"/get_user_data/Alice", admin(), 404},
  };
  for (const Case& c : cases) {
    RouteReply reply = call("GET", c.path, c.session);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.session.dump();
    if (c.status == 200) {
      EXPECT_EQ(reply.json["user"]["username"], "alice");
    } else if (c.status == 404) {
      EXPECT_EQ(reply.json, Json({{"error", "User not found"}}));
    }
  }
}

TEST_P(StatusRoutesTest, UserDataTokenFailuresLockTheNameForTheAddress) {
  user("carol");
  user("dave");
  const std::string carol = users::generate_obfuscated_token(kSecret, "carol", std::nullopt);
  const std::string dave = users::generate_obfuscated_token(kSecret, "dave", std::nullopt);
  // Reaches the limit exactly. ASSERT stops the test at the first unexpected reply, as the checks
  // below mean nothing unless carol is locked.
  for (int i = 0; i < users::TOKEN_MAX_FAILURES; ++i) {
    ASSERT_EQ(call("GET", "/get_user_data/carol?token=000000", nullptr).status, 401) << i;
  }
  // Locked: even the right token is refused, unchecked; another name is still checked.
  EXPECT_EQ(call("GET", "/get_user_data/carol?token=" + carol, nullptr).status, 401);
  EXPECT_EQ(call("GET", "/get_user_data/dave?token=000000", nullptr).status, 401);
  EXPECT_EQ(call("GET", "/get_user_data/dave?token=" + dave, nullptr).status, 200);
  // The lock covers access by token; a signed-in viewer still gets the record.
  EXPECT_EQ(call("GET", "/get_user_data/carol", admin()).status, 200);
  // One second before the end the lock still holds, and at exactly TOKEN_LOCK_SECONDS it is gone.
  // The right token was also tried twice during the lock, so the last request shows that attempts
  // made while locked do not prolong it.
  timeutil::advance(users::TOKEN_LOCK_SECONDS - 1);
  EXPECT_EQ(call("GET", "/get_user_data/carol?token=" + carol, nullptr).status, 401);
  timeutil::advance(1);
  RouteReply reply = call("GET", "/get_user_data/carol?token=" + carol, nullptr);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json["user"]["username"], "carol");
}

TEST_P(StatusRoutesTest, UserDataRecord) {
  user("alice", std::nullopt, [](core::User& u) {
    // Still ahead of the test clock: the reply says is_expired false, so the inactive flag
    // expected below comes from the data limit alone.
    u.expiry_date = timeutil::DateTime{2024, 4, 1, 23, 59, 59, 0};
    u.max_clients = 3;
    u.data_limit = 500;
    u.data_limit_unit = "MB";
    // 400 MB down and 100 MB up make exactly the 500 MB limit, which counts as reached.
    u.download_bytes = 400 * kMB;
    u.upload_bytes = 100 * kMB;
    // The half second must survive: the reply carries it as ".500000", while the whole-second last
    // connection is written without a fraction.
    u.first_connection_at = timeutil::DateTime{2024, 3, 1, 14, 5, 9, 500000};
    u.last_connection_at = timeutil::DateTime{2024, 3, 2, 10, 0, 0, 0};
    u.allowed_nodes = "1,3";
  });
  users::set_user_live_status("alice", {2, 0});
  // is_active is false although disable_reason is null: the flag is worked out from the figures
  // and not read from the reason. The stored "1,3" comes back as a list of strings, not of
  // numbers.
  Json record = {{"username", "alice"},
                 {"expiry_date_display", "2024-04-01"},
                 {"expiry_date_iso", "2024-04-01"},
                 {"max_clients", 3},
                 {"data_limit", 500.0},
                 {"data_limit_unit", "MB"},
                 {"download_bytes", 400 * kMB},
                 {"upload_bytes", 100 * kMB},
                 {"is_active", false},
                 {"activation_type", "fixed_date"},
                 {"pending_activation_days", nullptr},
                 {"first_connection_at", "2024-03-01T14:05:09.500000"},
                 {"last_connection_at", "2024-03-02T10:00:00"},
                 {"disable_reason", nullptr},
                 {"notes", ""},
                 {"allowed_nodes", {"1", "3"}}};
  EXPECT_EQ(call("GET", "/get_user_data/alice", admin()).json,
            Json({{"user", record},
                  {"status", {{"active", 2}, {"max_clients", 3}}},
                  {"is_expired", false},
                  {"is_data_limited", true}}));

  // The validity texts.
  struct Case {
    std::string type;
    std::optional<int> pending;
    bool connected;
    bool expires;
    std::string display;
  };
  // Until the first connection a flexible_days user shows its waiting text, even when an expiry
  // date is stored. Once connected, the date decides, or "Unlimited" without one. A fixed_date
  // user ignores the pending days altogether.
  const std::vector<Case> cases = {
      {"flexible_days", 30, false, false, "30 days (waiting)"},
      {"flexible_days", 30, false, true, "30 days (waiting)"},
      {"flexible_days", std::nullopt, false, false, "waiting"},
      {"flexible_days", 30, true, true, "2024-05-02"},
      {"flexible_days", 30, true, false, "Unlimited"},
      {"fixed_date", std::nullopt, false, false, "Unlimited"},
      {"fixed_date", 30, false, true, "2024-05-02"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string name = "v" + std::to_string(i);
    user(name, std::nullopt, [&](core::User& u) {
      u.activation_type = c.type;
      u.pending_activation_days = c.pending;
      if (c.connected) u.first_connection_at = at(-3600);
      if (c.expires) u.expiry_date = timeutil::DateTime{2024, 5, 2, 8, 0, 0, 0};
      // An unset node list must come back as an empty array and not as null.
      u.allowed_nodes = std::nullopt;
      u.data_limit = 0;
    });
    Json reply = call("GET", "/get_user_data/" + name, admin()).json;
    EXPECT_EQ(reply["user"]["expiry_date_display"], c.display) << name;
    // The ISO field follows the stored date alone. The second case displays "30 days (waiting)"
    // and still carries "2024-05-02" here.
    EXPECT_EQ(reply["user"]["expiry_date_iso"], c.expires ? Json("2024-05-02") : Json()) << name;
    EXPECT_EQ(reply["user"]["allowed_nodes"], Json::array());
    // The number 0, not false: nlohmann::json treats a number and a boolean as unequal, so this
    // pins the type that the route sends for a zero limit.
    EXPECT_EQ(reply["is_data_limited"], 0);
    // No live status was set for these users, so active is 0; max_clients 1 is what a user has
    // when the test sets none.
    EXPECT_EQ(reply["status"], Json({{"active", 0}, {"max_clients", 1}}));
  }
}

TEST_P(StatusRoutesTest, TrafficUsageAndActiveFlagAtTheirEdges) {
  struct Case {
    std::string name;
    std::function<void(core::User&)> edit;
    // A Json and not a bool, because the reply has four forms: null without a limit, the number 0
    // for a zero limit, and true or false for a positive one.
    Json is_data_limited;
    bool is_expired;
    bool is_active;
  };
  // The limit is reached at equality: 1 GB + 1 GB against 2 is limited, one byte less is not. The
  // unit is matched exactly, so "mb" is not read as megabytes and 10 MB of use stays under it,
  // while a missing unit counts as GB. "held" is inactive without being expired or limited.
  const std::vector<Case> cases = {
      {"unset", [](core::User& u) { u.data_limit = std::nullopt; }, nullptr, false, true},
      {"zero",
       [](core::User& u) {
         u.data_limit = 0;
         u.download_bytes = 9 * kGB;
       },
       0, false, true},
      {"equal",
       [](core::User& u) {
         u.data_limit = 2;
         u.download_bytes = kGB;
         u.upload_bytes = kGB;
       },
       true, false, false},
      {"under",
       [](core::User& u) {
         u.data_limit = 2;
         u.download_bytes = 2 * kGB - 1;
       },
       false, false, true},
      {"megabytes",
       [](core::User& u) {
         u.data_limit = 10;
         u.data_limit_unit = "MB";
         u.upload_bytes = 10 * kMB;
       },
       true, false, false},
      {"lowercase",
       [](core::User& u) {
         u.data_limit = 10;
         u.data_limit_unit = "mb";
         u.upload_bytes = 10 * kMB;
       },
       false, false, true},
      {"nounit",
       [](core::User& u) {
         u.data_limit = 1;
         u.data_limit_unit = std::nullopt;
         u.upload_bytes = kGB;
       },
       true, false, false},
      {"expnow", [](core::User& u) { u.expiry_date = at(0); }, nullptr, true, false},
      {"expsoon", [](core::User& u) { u.expiry_date = at(1); }, nullptr, false, true},
      {"held", [](core::User& u) { u.disabled_until = at(60); }, nullptr, false, false},
  };
  for (const Case& c : cases) {
    user(c.name, std::nullopt, [&](core::User& u) {
      // Cleared before the case's own edit runs, so cases that leave the limit alone expect null.
      // In the other order this would wipe the limit the case has just set.
      u.data_limit = std::nullopt;
      c.edit(u);
    });
    // The expected figures are built from the stored row, so defaults that a case does not set,
    // such as the unit, need not be repeated in the table.
    core::User row = reload(c.name);
    RouteReply reply = call("GET", "/get_traffic_usage/" + c.name, admin());
    ASSERT_EQ(reply.status, 200) << c.name;
    int64_t total = row.download_bytes.value_or(0) + row.upload_bytes.value_or(0);
    Json limit = row.data_limit ? Json(*row.data_limit) : Json();
    Json unit = row.data_limit_unit ? Json(*row.data_limit_unit) : Json();
    // The counters are dereferenced unchecked, so a case in the table must not unset them; the
    // user with an unset counter is tested on its own below.
    EXPECT_EQ(reply.json, Json({{"download", *row.download_bytes},
                                {"upload", *row.upload_bytes},
                                {"total", total},
                                {"limit", limit},
                                {"limit_unit", unit},
                                {"is_expired", c.is_expired},
                                {"is_data_limited", c.is_data_limited}}))
        << c.name;
    // The same flag is read through two routes, which must agree with each other in every case.
    EXPECT_EQ(call("GET", "/is_user_active/" + c.name, admin()).json,
              Json({{"is_active", c.is_active}}))
        << c.name;
    EXPECT_EQ(call("GET", "/get_user_data/" + c.name, admin()).json["user"]["is_active"],
              c.is_active);
  }
  // Unset counters are shown as stored and count 0 in the total.
  user("nulls", std::nullopt, [](core::User& u) {
    u.download_bytes = std::nullopt;
    u.upload_bytes = 7;
  });
  Json nulls = call("GET", "/get_traffic_usage/nulls", admin()).json;
  EXPECT_EQ(nulls["download"], nullptr);
  EXPECT_EQ(nulls["total"], 7);
  RouteReply ghost = call("GET", "/get_traffic_usage/ghost", admin());
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.json, Json({{"error", "User not found"}}));
  // Unlike the traffic route, this one has no 404: an unknown user is simply not active.
  RouteReply inactive = call("GET", "/is_user_active/ghost", admin());
  EXPECT_EQ(inactive.status, 200);
  EXPECT_EQ(inactive.json, Json({{"is_active", false}}));
}

TEST_P(StatusRoutesTest, CountsAndListsAtTheFlagEdges) {
  edge_users(std::nullopt);
  node("a", "online");
  node("b", "online");
  node("c", "offline");
  // Of the eight users, "expnow", "exppast", "heldfuture" and "atlimit" are disabled, and the
  // first two of them are also the expired ones. The offline node is left out of the node count.
  Json expected = {{"onlineUsersCount", 1},
                   {"totalUsersCount", 8},
                   {"disabledUsersCount", 4},
                   {"expiredUsersCount", 2},
                   {"activeNodesCount", 2}};
  EXPECT_EQ(stats(admin()), expected);

  Json listed = call("GET", "/get_online_status", admin()).json;
  ASSERT_EQ(listed.size(), 8u);
  // The list keeps the order of creation. Active may exceed max: two live connections are shown as
  // they are for a user allowed one.
  EXPECT_EQ(listed[6], Json({{"username", "fine"},
                             {"active", 2},
                             {"max", 1},
                             {"bytes_received", 0},
                             {"bytes_sent", 0}}));
  EXPECT_EQ(listed[7]["active"], 0);
  EXPECT_EQ(listed[7]["bytes_received"], 0);  // unset counts 0

  // The dashboard must give the same counts as the polled view, and carries each user's flags
  // besides.
  Json dashboard = call("GET", "/get_dashboard_stats", admin()).json;
  for (const char* key : {"onlineUsersCount", "totalUsersCount", "disabledUsersCount",
                          "expiredUsersCount", "activeNodesCount"}) {
    EXPECT_EQ(dashboard[key], expected[key]) << key;
  }
  std::map<std::string, Json> by_name;
  for (const Json& entry : dashboard["users"]) by_name[entry["username"]] = entry;
  EXPECT_EQ(by_name["expnow"]["is_expired"], true);
  EXPECT_EQ(by_name["fine"]["is_expired"], false);
  // Without an expiry date the flag is null, not false.
  EXPECT_EQ(by_name["heldpast"]["is_expired"], nullptr);
  EXPECT_EQ(by_name["heldpast"]["is_active"], true);
  EXPECT_EQ(by_name["heldfuture"]["is_active"], false);
  EXPECT_EQ(by_name["atlimit"]["is_data_limited"], true);
  // A zero limit is plain false here, whereas the traffic and user data routes send the number 0.
  EXPECT_EQ(by_name["zerolimit"]["is_data_limited"], false);
  EXPECT_EQ(by_name["zerolimit"]["is_active"], true);
  EXPECT_EQ(by_name["nolive"]["active"], 0);
}

TEST_P(StatusRoutesTest, CountsAreCachedThreeSecondsPerViewer) {
  int64_t shop = sub_admin("shop");
  user("a");
  user("s1", shop);
  node("n", "online");
  // The first request of each viewer fills that viewer's own cached counts, from which the three
  // seconds run.
  EXPECT_EQ(stats(admin())["totalUsersCount"], 2);
  EXPECT_EQ(stats(seller(shop))["totalUsersCount"], 1);
  // Changes after the count: a user more for each, a node gone, one online.
  user("b");
  user("s2", shop);
  users::set_user_live_status("b", {1, 0});
  // Deleted straight in the database, so the cached node count can change only by running out.
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) { db::execute(uow, "DELETE FROM node"); }));

  timeutil::advance(2);
  EXPECT_EQ(stats(admin())["totalUsersCount"], 2);
  timeutil::advance(1);  // exactly 3 s: still served
  EXPECT_EQ(stats(admin()), Json({{"onlineUsersCount", 0},
                                  {"totalUsersCount", 2},
                                  {"disabledUsersCount", 0},
                                  {"expiredUsersCount", 0},
                                  {"activeNodesCount", 1}}));
  EXPECT_EQ(stats(seller(shop))["totalUsersCount"], 1);
  // Now 3.001 seconds after the first count, so it is taken anew. The reads at 2 and 3 seconds did
  // not renew it, or the old figures would still be served. The main admin now sees a, s1, b and
  // s2.
  timeutil::advance(0.001);
  EXPECT_EQ(stats(admin()), Json({{"onlineUsersCount", 1},
                                  {"totalUsersCount", 4},
                                  {"disabledUsersCount", 0},
                                  {"expiredUsersCount", 0},
                                  {"activeNodesCount", 0}}));
  EXPECT_EQ(stats(seller(shop))["totalUsersCount"], 2);
  // A new sub-admin gets its own count at once.
  int64_t other = sub_admin("other");
  // Shows that a new viewer is not handed counts cached for someone else.
  EXPECT_EQ(stats(seller(other))["totalUsersCount"], 0);
}

TEST_P(StatusRoutesTest, ASubAdminSeesOnlyItsOwnUsers) {
  int64_t shop = sub_admin("shop");
  int64_t other = sub_admin("other");
  edge_users(shop);
  // Expired but connected: it counts as online, expired and disabled at once in its owner's
  // figures.
  user("theirs", other, [](core::User& u) { u.expiry_date = at(-1); });
  user("mainuser", std::nullopt, [](core::User& u) { u.disabled_until = at(60); });
  users::set_user_live_status("theirs", {1, 0});
  node("n", "online");

  // The user counts stop at the seller's own eight users, while the node count covers the whole
  // panel and is the same for both sellers.
  EXPECT_EQ(stats(seller(shop)), Json({{"onlineUsersCount", 1},
                                       {"totalUsersCount", 8},
                                       {"disabledUsersCount", 4},
                                       {"expiredUsersCount", 2},
                                       {"activeNodesCount", 1}}));
  EXPECT_EQ(stats(seller(other)), Json({{"onlineUsersCount", 1},
                                        {"totalUsersCount", 1},
                                        {"disabledUsersCount", 1},
                                        {"expiredUsersCount", 1},
                                        {"activeNodesCount", 1}}));
  // The main admin sees all users whoever owns them: eight of shop's, one of other's and its own
  // one.
  EXPECT_EQ(stats(admin())["totalUsersCount"], 10);
  // A sub-admin session without an id sees nobody.
  EXPECT_EQ(stats({{"logged_in", true}, {"user_role", "sub_admin"}})["totalUsersCount"], 0);

  std::vector<std::string> names;
  for (const Json& entry : call("GET", "/get_online_status", seller(other)).json) {
    names.push_back(entry["username"]);
  }
  EXPECT_EQ(names, std::vector<std::string>{"theirs"});
  EXPECT_EQ(call("GET", "/get_online_status", seller(shop)).json.size(), 8u);
  EXPECT_EQ(call("GET", "/get_online_status", admin()).json.size(), 10u);
  // A page asks for the users it shows; the viewer's scope still holds.
  auto named = [&](const std::string& query, const Json& session) {
    std::vector<std::string> out;
    for (const Json& entry : call("GET", "/get_online_status?" + query, session).json) {
      out.push_back(entry["username"]);
    }
    return out;
  };
  // An unknown name is left out without an error.
  EXPECT_EQ(named("username=theirs&username=mainuser&username=ghost", admin()),
            (std::vector<std::string>{"theirs", "mainuser"}));
  EXPECT_EQ(named("username=theirs&username=mainuser", seller(other)),
            std::vector<std::string>{"theirs"});
  // Names that match nobody give an empty list; the filter must not fall back to listing everyone.
  EXPECT_EQ(named("username=ghost", admin()), std::vector<std::string>{});

  // Another owner's user, the main admin's user and a missing one get the same reply, so a seller
  // cannot tell them apart.
  for (const char* name : {"theirs", "mainuser", "ghost"}) {
    RouteReply usage = call("GET", std::string("/get_traffic_usage/") + name, seller(shop));
    EXPECT_EQ(usage.status, 404) << name;
    EXPECT_EQ(usage.json, Json({{"error", "User not found"}}));
  }
  EXPECT_EQ(call("GET", "/is_user_active/sfine", seller(shop)).json["is_active"], true);
  // The user is active, but for a viewer who does not own it the answer is the same as for an
  // unknown name.
  EXPECT_EQ(call("GET", "/is_user_active/sfine", seller(other)).json["is_active"], false);
  EXPECT_EQ(call("GET", "/get_traffic_usage/theirs", admin()).status, 200);
}

// The live poll of a page of twenty rows on a panel of two thousand users carries those twenty.
TEST_P(StatusRoutesTest, ThePollOfAPageCarriesItsRowsAlone) {
  // All rows go in through one unit of work. Starting at 10000 keeps the names equally long, from
  // user10000 to user11999.
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
    core::User row;
    for (int i = 0; i < 2000; ++i) {
      row.username = "user" + std::to_string(10000 + i);
      core::users().insert(uow, row);
    }
  }));
  std::string query;
  for (int i = 0; i < 20; ++i) query += "&username=user" + std::to_string(10500 + i);
  // The loop puts "&" before each name, and substr(1) drops the first one. The names asked for are
  // user10500 to user10519, from the middle of the table, so a reply that just took the first
  // twenty rows would fail.
  RouteReply page = call("GET", "/get_online_status?" + query.substr(1), admin());
  ASSERT_EQ(page.json.size(), 20u);
  EXPECT_EQ(page.json[0]["username"], "user10500");
  // About 512 bytes for each of the twenty rows, which leaves no room for the other 1980.
  EXPECT_LT(page.body.size(), 10u * 1024);
  EXPECT_EQ(call("GET", "/get_online_status", admin()).json.size(), 2000u);
}

TEST_P(StatusRoutesTest, DashboardOwnerSelection) {
  std::vector<int64_t> ids;
  for (int i = 1; i <= 7; ++i) {
    ids.push_back(sub_admin("r" + std::to_string(i), [](core::SubAdmin& s) {
      s.max_users_limit = 50;
      s.total_data_used_bytes = 12345;
      s.total_usage_quota_gb = 100;
      s.allocation_mode = "pay_as_you_go";
      s.wallet_balance = 2500.5;
      s.price_per_gb = 1000;
    }));
  }
  // The queries and sessions below use the literal id 7, which holds as long as ids start at 1 in
  // the test's own database. ASSERT stops the test if they do not.
  ASSERT_EQ(ids.back(), 7);
  user("own1", std::nullopt, [](core::User& u) {
    u.download_bytes = 10;
    u.upload_bytes = 5;
  });
  user("own2", std::nullopt, [](core::User& u) { u.upload_bytes = std::nullopt; });
  user("seven", 7, [](core::User& u) {
    u.download_bytes = 100;
    u.upload_bytes = 1;
    u.max_clients = 2;
    u.data_limit = 5;
    u.activation_type = "flexible_days";
    u.pending_activation_days = 30;
    u.first_connection_at = timeutil::DateTime{2024, 3, 1, 14, 5, 9, 0};
    u.expiry_date = timeutil::DateTime{2024, 3, 31, 14, 5, 9, 0};
    // A stored reason alone does not disable: the expiry is still ahead of the test clock, and
    // is_active is expected to be true below.
    u.disable_reason = "EXPIRED";
  });
  users::set_user_live_status("seven", {1, 0});
  node("n", "online");

  auto names = [](const Json& reply) {
    std::vector<std::string> out;
    for (const Json& entry : reply["users"]) out.push_back(entry["username"]);
    return out;
  };
  const std::vector<std::string> own = {"own1", "own2"};
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  // Only a plain number selects an owner. Letters, a minus sign, an empty value or a leading space
  // ("%20" decodes to one) fall back to the main admin's own users. 99 is well formed but belongs
  // to nobody, so its list is empty and there is no fallback.
  for (const Case& c : std::vector<Case>{{"", own},
                                         {"?admin_id=7", {"seven"}},
                                         {"?admin_id=abc", own},
                                         {"?admin_id=-1", own},
                                         {"?admin_id=", own},
                                         {"?admin_id=%207", own},
                                         {"?admin_id=99", {}}}) {
    RouteReply reply = call("GET", "/get_dashboard_stats" + c.query, admin());
    ASSERT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(names(reply.json), c.names) << c.query;
    // The account figures stay empty for the main admin, even when it looks at one sub-admin's
    // users.
    EXPECT_EQ(reply.json["sub_admin_stats"], Json::object()) << c.query;
    EXPECT_EQ(reply.json["activeNodesCount"], 1);
  }
  Json main = call("GET", "/get_dashboard_stats", admin()).json;
  // own2's unset upload counts as 0, so the sums are own1's 10 and 5 alone.
  EXPECT_EQ(main["totalDownload"], 10);
  EXPECT_EQ(main["totalUpload"], 5);
  EXPECT_EQ(main["totalTraffic"], 15);
  Json none = call("GET", "/get_dashboard_stats?admin_id=99", admin()).json;
  // activeNodesCount is not in this list: it does not depend on the chosen owner and stays 1.
  for (const char* key : {"onlineUsersCount", "totalUsersCount", "expiredUsersCount",
                          "disabledUsersCount", "totalDownload", "totalUpload", "totalTraffic"}) {
    EXPECT_EQ(none[key], 0) << key;
  }

  // The sub-admin itself: its users, whatever admin_id says, and its account figures.
  Json seller_view = call("GET", "/get_dashboard_stats?admin_id=1", seller(7)).json;
  EXPECT_EQ(names(seller_view), std::vector<std::string>{"seven"});
  // The pending days are still reported after the first connection, and the expiry is cut to its
  // date while the first connection keeps its time.
  EXPECT_EQ(seller_view["users"][0], Json({{"username", "seven"},
                                           {"active", 1},
                                           {"max_clients", 2},
                                           {"bytes_received", 100},
                                           {"bytes_sent", 1},
                                           {"data_limit", 5.0},
                                           {"data_limit_unit", "GB"},
                                           {"activation_type", "flexible_days"},
                                           {"first_connection_at", "2024-03-01T14:05:09"},
                                           {"expiry_date", "2024-03-31"},
                                           {"pending_activation_days", 30},
                                           {"last_connection_at", nullptr},
                                           {"is_active", true},
                                           {"is_expired", false},
                                           {"is_data_limited", false},
                                           {"disable_reason", "EXPIRED"}}));
  // used_bytes is the figure stored on the account, 12345, and not the 101 bytes its user has
  // transferred; current_users is counted from the users.
  EXPECT_EQ(seller_view["sub_admin_stats"], Json({{"current_users", 1},
                                                  {"max_users", 50},
                                                  {"used_bytes", 12345},
                                                  {"max_gb", 100.0},
                                                  {"mode", "pay_as_you_go"},
                                                  {"balance", 2500.5},
                                                  {"price", 1000.0},
                                                  {"currency_unit", "TOMAN"}}));
  EXPECT_EQ(seller_view["onlineUsersCount"], 1);
  EXPECT_EQ(seller_view["activeNodesCount"], 1);
}

TEST_P(StatusRoutesTest, TrafficStatsSumTheViewersUsers) {
  // With no users the sums must be 0; an SQL SUM over no rows gives NULL.
  EXPECT_EQ(call("GET", "/get_traffic_stats", admin()).json,
            Json({{"success", true}, {"total", 0}, {"download", 0}, {"upload", 0}}));
  int64_t shop = sub_admin("shop");
  int64_t other = sub_admin("other");
  user("s1", shop, [](core::User& u) {
    // 3 GB is 3221225472 bytes, more than a 32-bit integer holds, so a narrow sum anywhere on the
    // way would show.
    u.download_bytes = 3 * kGB;
    u.upload_bytes = 1;
  });
  user("s2", shop, [](core::User& u) { u.download_bytes = std::nullopt; });
  user("o1", other, [](core::User& u) {
    u.download_bytes = 1000;
    u.upload_bytes = 7;
  });
  user("m1", std::nullopt, [](core::User& u) { u.download_bytes = 5; });
  EXPECT_EQ(
      call("GET", "/get_traffic_stats", seller(shop)).json,
      Json({{"success", true}, {"total", 3 * kGB + 1}, {"download", 3 * kGB}, {"upload", 1}}));
  EXPECT_EQ(call("GET", "/get_traffic_stats", seller(other)).json,
            Json({{"success", true}, {"total", 1007}, {"download", 1000}, {"upload", 7}}));
  // The main admin's sums cover all owners: 3 GB + 1000 + 5 down and 1 + 7 up, which makes 3 GB +
  // 1013 in total.
  EXPECT_EQ(call("GET", "/get_traffic_stats", admin()).json, Json({{"success", true},
                                                                   {"total", 3 * kGB + 1013},
                                                                   {"download", 3 * kGB + 1005},
                                                                   {"upload", 8}}));
}

TEST_P(StatusRoutesTest, AFailedReadListsNobody) {
  user("alice");
  bool pg = engine() == db::Engine::postgres;
  // Dropping the table makes the next read fail for real. PostgreSQL needs CASCADE when other
  // tables refer to this one, while SQLite has no such clause. The name is quoted because user is
  // a reserved word in PostgreSQL.
  ASSERT_TRUE(accepted([pg](db::UnitOfWork& uow) {
    db::execute(uow, pg ? "DROP TABLE \"user\" CASCADE" : "DROP TABLE \"user\"");
  }));
  // The polled list hides the failure from the page behind a 200 and an empty array, so the log
  // line is the trace it leaves. The dashboard reports its failure as a 500 and logs it too.
  RouteReply reply = call("GET", "/get_online_status", admin());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, Json::array());
  EXPECT_NE(panel_log().find("Error in get_online_status: "), std::string::npos);
  RouteReply dashboard = call("GET", "/get_dashboard_stats", admin());
  EXPECT_EQ(dashboard.status, 500);
  EXPECT_EQ(dashboard.json["success"], false);
  EXPECT_NE(panel_log().find("Error in get_dashboard_stats: "), std::string::npos);
}

// TEST_P bodies run only for the parameters a suite is instantiated with; this runs each test
// above on SQLite and on PostgreSQL.
TARVO_ON_BOTH_ENGINES(StatusRoutesTest);

}  // namespace
}  // namespace status_routes_pg
}  // namespace tarvo::app
