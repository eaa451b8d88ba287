// The bulk extension through the web application on both engines: the refusals before any row
// is read, the scope of each role, pages of 100 in primary-key order each committed on its own
// (a failure on the second page leaves the first changed and told), and the count in the reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timeutil.hpp"
#include "db/model.hpp"
#include "support/pg_server_switch.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using pyjson::Json;
using testing::RouteReply;
using timeutil::DateTime;

constexpr const char* kPath = "/bulk_edit_users";
const DateTime kExpiry{2024, 5, 10, 10, 0, 0, 0};
const DateTime kExtended{2024, 6, 9, 23, 59, 59, 0};

class BulkEditTest : public testing::UserRouteTest {
 protected:
  // `n` users of `owner` expiring on kExpiry with 5 GB, named <prefix>0.. in insertion order.
  void users_of(std::optional<int64_t> owner, int n, const std::string& prefix) {
    std::vector<core::User> rows(n);
    for (int i = 0; i < n; ++i) {
      rows[i].username = prefix + std::to_string(i);
      rows[i].sub_admin_id = owner;
      rows[i].expiry_date = kExpiry;
      rows[i].data_limit = 5;
    }
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::users().insert_many(uow, rows); }));
  }
  RouteReply edit(const std::string& body, const Json& session = admin()) {
    return post_json(kPath, session, body);
  }
  static std::string updated(int n) {
    return std::to_string(n) +
           " user(s) have been updated successfully. Page will reload to show changes.";
  }
  void expect_done(const RouteReply& reply, int n) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json, nlohmann::json({{"success", true}, {"message", updated(n)}}));
  }
  // The reply of a run that stopped after its first page: the page's users told, with why the
  // others were not updated.
  void expect_stopped_after_a_page(const RouteReply& reply, const std::string& why) {
    const std::string warning = "the other users were not updated: " + why;
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json, nlohmann::json({{"success", true},
                                          {"message", "100 user(s) have been updated; " + warning +
                                                          ". Page will reload to show changes."},
                                          {"warnings", {warning}}}));
  }
  // How many of the users named <prefix>* have the expiry `at`.
  int64_t expiring_at(const std::string& prefix, const DateTime& at) {
    db::UnitOfWork uow(database());
    return core::users().count(uow, "WHERE username LIKE :p AND expiry_date = :e",
                               {{"p", prefix + "%"}, {"e", at}});
  }
};

TEST_P(BulkEditTest, RefusesBeforeReadingAnyRow) {
  users_of(std::nullopt, 1, "main");
  const Json visitor = {{"logged_in", true}, {"user_role", "viewer"}};
  struct Case {
    const char* body;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {R"({"days_to_add": "²"})", 400, "Invalid number format."},
      {R"({"days_to_add": 5})", 400, "Invalid number format."},
      {R"({"days_to_add": true})", 400, "Invalid number format."},
      {R"({"days_to_add": [1]})", 400, "Invalid number format."},
      {R"({"data_to_add": "1.234"})", 400, "Value cannot have more than 2 decimal places."},
      {R"({"data_to_add": "5 GB"})", 400, "Value must be a positive number (e.g. 10 or 0.5)."},
      {R"({"data_to_add": -1})", 400, "Value must be a positive number (e.g. 10 or 0.5)."},
      {R"({"days_to_add": "-5", "data_to_add": ""})", 400, "No changes specified."},
      {R"({"days_to_add": "3.5"})", 400, "No changes specified."},
      {R"({"days_to_add": " 7"})", 400, "No changes specified."},
      {R"({"days_to_add": 0, "data_to_add": 0})", 400, "No changes specified."},
      {R"({"days_to_add": false, "data_to_add": null})", 400, "No changes specified."},
      {"{}", 400, "No changes specified."},
      {"null", 400, "No changes specified."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RouteReply reply = edit(c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json, nlohmann::json({{"success", false}, {"message", c.message}}));
  }
  RouteReply other_role = edit(R"({"days_to_add": "30"})", visitor);
  EXPECT_EQ(other_role.status, 403);
  EXPECT_EQ(other_role.json,
            nlohmann::json({{"success", false}, {"message", "Permission denied."}}));
  EXPECT_EQ(edit(R"({"days_to_add": "30"})", Json::object()).location, "/login");
  core::User untouched = reload("main0");
  EXPECT_EQ(untouched.expiry_date, kExpiry);
  EXPECT_EQ(untouched.data_limit, 5);
}

TEST_P(BulkEditTest, ExtendsEveryPageOfTheMainAdminsUsersOnly) {
  users_of(std::nullopt, 250, "main");
  const int64_t shop = sub_admin("shop");
  users_of(shop, 2, "shop");
  // Persian digits count by their value.
  expect_done(edit(R"({"days_to_add": "۳۰", "data_to_add": "2.5"})"), 250);
  EXPECT_EQ(expiring_at("main", kExtended), 250);
  EXPECT_EQ(reload("main249").data_limit, 7.5);
  EXPECT_EQ(expiring_at("shop", kExpiry), 2);
  EXPECT_EQ(reload("shop1").data_limit, 5);

  // The sub-admin's own users only.
  expect_done(edit(R"({"data_to_add": 1})", seller(shop)), 2);
  EXPECT_EQ(reload("shop0").data_limit, 6);
  EXPECT_EQ(reload("main0").data_limit, 7.5);
  expect_done(edit(R"({"days_to_add": "1"})", seller(sub_admin("idle"))), 0);
}

TEST_P(BulkEditTest, AFailureKeepsThePagesCommittedBeforeIt) {
  users_of(std::nullopt, 120, "main");
  // The 111th user's expiry cannot move 30 days: the second page fails.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow, "UPDATE \"user\" SET expiry_date = :e WHERE username = 'main110'",
                {{"e", DateTime{9999, 12, 15, 0, 0, 0, 0}}});
  }));
  RouteReply reply = edit(R"({"days_to_add": "30"})");
  // The first page is stored: the reply says so, and why the others were not.
  expect_stopped_after_a_page(reply, "date value out of range");
  EXPECT_EQ(expiring_at("main", kExtended), 100);
  EXPECT_EQ(expiring_at("main", kExpiry), 19);
  EXPECT_EQ(reload("main99").expiry_date, kExtended);
  EXPECT_EQ(reload("main100").expiry_date, kExpiry);
  EXPECT_NE(panel_log().find("Bulk edit stopped after 100 user(s): date value out of range"),
            std::string::npos);
}

// The database goes away while the second page waits for a row that a connection of the test's
// own holds: the page is run again once the database is back within a few seconds, and the reply
// counts every user; when it stays away, the reply tells the first page's users and why the
// others were not updated.
TEST_P(BulkEditTest, AnOutageAfterTheFirstPageIsRunThroughOrTold) {
  if (engine() != db::Engine::postgres) GTEST_SKIP() << "the outage is the server's";
  timeutil::use_system_clock();  // the waits for the database run on the system clock
  users_of(std::nullopt, 120, "main");
  const DateTime twice{2024, 7, 9, 23, 59, 59, 0};
  for (const bool back : {true, false}) {
    SCOPED_TRACE(back ? "the database comes back" : "the database stays away");
    RouteReply reply;
    tarvo::testing::pg_outage_at_lock(
        database(), "SELECT id FROM \"user\" WHERE username = 'main110' FOR UPDATE", back,
        [this] { return panel_log(); }, [&] { reply = edit(R"({"days_to_add": "30"})"); });
    if (back) {
      expect_done(reply, 120);
      EXPECT_EQ(expiring_at("main", kExtended), 120);
      continue;
    }
    expect_stopped_after_a_page(reply, "the database cannot be reached");
    EXPECT_EQ(expiring_at("main", twice), 100);
    EXPECT_EQ(expiring_at("main", kExtended), 20);
  }
}

TARVO_ON_BOTH_ENGINES(BulkEditTest);

}  // namespace
}  // namespace tarvo::app
