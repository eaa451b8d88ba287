// Who may call which ticket, log and report route, on both engines over loopback: the main
// admin, two sub-admins, a user with a right and a wrong token, a user whose name the token
// limiter has locked, and nobody, against every route.
#include <gtest/gtest.h>

#include "support/ticket_fixture.hpp"
#include "users/token/failure_limit.hpp"

namespace tarvo::app {
namespace {

using pyjson::Json;
using testing::RouteReply;

class TicketAccessTest : public testing::TicketRouteTest {};

// One table of calls runs in order against one database, so earlier rows shape what later ones
// meet: A closes TKT-00000001 before alice replies to it through the subscription page. Keep that
// order when adding rows, or give a new row a ticket of its own.
TEST_P(TicketAccessTest, EveryCallerAgainstEveryRoute) {
  const int64_t a = sub_admin("shop_a");
  const int64_t b = sub_admin("shop_b");
  user("alice", a);
  user("bob");
  user("carol");
  // The three tickets cover the scopes: the first belongs to sub-admin A, the other two have no
  // sub-admin and so fall to the main admin. The flags of a reply are staff-written, seen by the
  // user, seen by staff; {false, true, false} is a user's message that staff have not read.
  ticket("TKT-00000001", "alice", a, {{false, true, false}});
  ticket("TKT-00000002", "bob", std::nullopt, {{false, true, false}});
  ticket("TKT-00000003", "carol", std::nullopt);
  // Fills carol's failure count up to the limit for the loopback address, which is where this
  // test's own requests come from. Her rows below send the right token, so their 403 can come from
  // the lock alone. The few wrong tokens sent for alice stay well under the limit and do not lock
  // her.
  for (int i = 0; i < users::TOKEN_MAX_FAILURES; ++i) {
    users::record_token_failure("127.0.0.1", "carol");
  }
  // The qualified call is needed: inside its own initializer the plain name admin already means
  // this variable, not the fixture's method.
  const Json admin = UserRouteTest::admin();
  const Json seller_a = seller(a, "shop_a");
  const Json seller_b = seller(b, "shop_b");
  // A null session sends the request without a login.
  const Json nobody = nullptr;
  const std::string alice = user_query("alice");
  // The second argument replaces the right token that user_query() otherwise puts in the query.
  const std::string alice_wrong = user_query("alice", "000000");
  const std::string carol = user_query("carol");
  // Takes the body by value, so adding the name and token leaves the shared reply and new_ticket
  // objects unchanged for the other rows.
  auto with_user = [&](const std::string& name, const std::string& given, Json body) {
    body["username"] = name;
    body["token"] = given;
    return body;
  };
  const Json reply = {{"message", "hello"}};
  const Json new_ticket = {{"subject", "S"}, {"message", "M"}};
  struct Case {
    const char* label;
    const char* method;
    std::string path;
    Json session;
    Json body;  // null: no body
    int status;
  };
  // The refusal code tells which check stopped the call. A staff GET without a fitting login is
  // redirected with 302, and so is a sub-admin who calls a route kept for the main admin, such as
  // priority. A known caller outside the ticket's scope gets 403, and a user asking for another
  // user's ticket gets 404, as if it did not exist. The main admin may reply to A's ticket but not
  // open its details or change its status or priority.
  const Case cases[] = {
      // Staff list and details.
      {"list, admin", "GET", "/api/v1/tickets", admin, nullptr, 200},
      {"list, sub-admin", "GET", "/api/v1/tickets", seller_a, nullptr, 200},
      {"list, user token", "GET", "/api/v1/tickets?" + alice, nobody, nullptr, 302},
      {"list, nobody", "GET", "/api/v1/tickets", nobody, nullptr, 302},
      {"details of A's, admin", "GET", "/api/v1/tickets/TKT-00000001", admin, nullptr, 403},
      {"details of A's, A", "GET", "/api/v1/tickets/TKT-00000001", seller_a, nullptr, 200},
      {"details of A's, B", "GET", "/api/v1/tickets/TKT-00000001", seller_b, nullptr, 403},
      {"details of the admin's, admin", "GET", "/api/v1/tickets/TKT-00000002", admin, nullptr, 200},
      {"details of the admin's, A", "GET", "/api/v1/tickets/TKT-00000002", seller_a, nullptr, 403},
      {"details, unknown number, B", "GET", "/api/v1/tickets/TKT-99999999", seller_b, nullptr, 404},
      {"details, nobody", "GET", "/api/v1/tickets/TKT-00000002", nobody, nullptr, 302},
      // Staff replies and changes.
      {"reply to A's, admin", "POST", "/api/v1/tickets/TKT-00000001/reply", admin, reply, 200},
      {"reply to A's, A", "POST", "/api/v1/tickets/TKT-00000001/reply", seller_a, reply, 200},
      {"reply to A's, B", "POST", "/api/v1/tickets/TKT-00000001/reply", seller_b, reply, 403},
      {"reply to the admin's, A", "POST", "/api/v1/tickets/TKT-00000002/reply", seller_a, reply,
       403},
      // Nobody's changes: the CSRF check refuses them before the guard.
      {"reply, user token", "POST", "/api/v1/tickets/TKT-00000001/reply", nobody,
       with_user("alice", token("alice"), reply), 403},
      {"status of A's, admin",
       "PUT",
       "/api/v1/tickets/TKT-00000001/status",
       admin,
       {{"status", "closed"}},
       403},
      {"status of A's, B",
       "PUT",
       "/api/v1/tickets/TKT-00000001/status",
       seller_b,
       {{"status", "closed"}},
       403},
      {"status of A's, A reopening",
       "PUT",
       "/api/v1/tickets/TKT-00000001/status",
       seller_a,
       {{"status", "open"}},
       403},
      {"status of A's, A closing",
       "PUT",
       "/api/v1/tickets/TKT-00000001/status",
       seller_a,
       {{"status", "closed"}},
       200},
      {"status of the admin's, admin",
       "PUT",
       "/api/v1/tickets/TKT-00000002/status",
       admin,
       {{"status", "in_progress"}},
       200},
      {"status, nobody",
       "PUT",
       "/api/v1/tickets/TKT-00000002/status",
       nobody,
       {{"status", "closed"}},
       403},
      {"priority of the admin's, admin",
       "PUT",
       "/api/v1/tickets/TKT-00000002/priority",
       admin,
       {{"priority", "high"}},
       200},
      {"priority of A's, admin",
       "PUT",
       "/api/v1/tickets/TKT-00000001/priority",
       admin,
       {{"priority", "high"}},
       403},
      {"priority, sub-admin",
       "PUT",
       "/api/v1/tickets/TKT-00000001/priority",
       seller_a,
       {{"priority", "high"}},
       302},
      {"department of the admin's, admin",
       "PUT",
       "/api/v1/tickets/TKT-00000002/department",
       admin,
       {{"department", "billing"}},
       200},
      {"department, nobody",
       "PUT",
       "/api/v1/tickets/TKT-00000002/department",
       nobody,
       {{"department", "billing"}},
       403},
      // Creation.
      {"create, admin for bob",
       "POST",
       "/api/v1/tickets",
       admin,
       {{"subject", "S"}, {"message", "M"}, {"username", "bob"}},
       201},
      {"create, sub-admin", "POST", "/api/v1/tickets", seller_a,
       with_user("alice", token("alice"), new_ticket), 403},
      {"create, right token", "POST", "/api/v1/tickets", nobody,
       with_user("alice", token("alice"), new_ticket), 201},
      {"create, wrong token", "POST", "/api/v1/tickets", nobody,
       with_user("alice", "000000", new_ticket), 403},
      {"create, locked name", "POST", "/api/v1/tickets", nobody,
       with_user("carol", token("carol"), new_ticket), 403},
      {"create, nobody", "POST", "/api/v1/tickets", nobody, new_ticket, 401},
      // The subscription page.
      {"user list, right token", "GET", "/api/v1/subpage/tickets?" + alice, nobody, nullptr, 200},
      {"user list, wrong token", "GET", "/api/v1/subpage/tickets?" + alice_wrong, nobody, nullptr,
       403},
      {"user list, locked name", "GET", "/api/v1/subpage/tickets?" + carol, nobody, nullptr, 403},
      {"user list, admin session only", "GET", "/api/v1/subpage/tickets", admin, nullptr, 401},
      {"user detail, own", "GET", "/api/v1/subpage/tickets/TKT-00000001?" + alice, nobody, nullptr,
       200},
      {"user detail, another user's", "GET", "/api/v1/subpage/tickets/TKT-00000002?" + alice,
       nobody, nullptr, 404},
      {"user detail, wrong token", "GET", "/api/v1/subpage/tickets/TKT-00000001?" + alice_wrong,
       nobody, nullptr, 403},
      {"user reply, right token", "POST", "/api/v1/subpage/tickets/TKT-00000001/reply", nobody,
       with_user("alice", token("alice"), reply), 200},
      {"user reply, wrong token", "POST", "/api/v1/subpage/tickets/TKT-00000001/reply", nobody,
       with_user("alice", "000000", reply), 403},
      {"user reply, locked name", "POST", "/api/v1/subpage/tickets/TKT-00000003/reply", nobody,
       with_user("carol", token("carol"), reply), 403},
      {"unread, right token", "GET", "/api/v1/tickets/unread_count?" + alice, nobody, nullptr, 200},
      {"unread, nobody", "GET", "/api/v1/tickets/unread_count", nobody, nullptr, 200},
      // The audit trails and the reports.
      {"sub-admin log, admin", "GET", "/api/v1/sub-admins/logs", admin, nullptr, 200},
      {"sub-admin log, sub-admin", "GET", "/api/v1/sub-admins/logs", seller_a, nullptr, 302},
      {"user log, sub-admin", "GET", "/api/v1/users/logs", seller_a, nullptr, 200},
      {"user log, nobody", "GET", "/api/v1/users/logs", nobody, nullptr, 302},
      {"usage report, admin", "GET", "/api/v1/sub-admins/usage_report", admin, nullptr, 200},
      {"usage report, sub-admin", "GET", "/api/v1/sub-admins/usage_report", seller_a, nullptr, 302},
      {"detailed report, admin",
       "POST",
       "/api/v1/sub-admins/usage_report_detailed",
       admin,
       {{"usernames", {"shop_a"}}},
       200},
      {"detailed report, nobody",
       "POST",
       "/api/v1/sub-admins/usage_report_detailed",
       nobody,
       {{"usernames", {"shop_a"}}},
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A null body goes out as a plain request, anything else as a JSON call, so a row that is
    // meant to send an empty object must say so and not use nullptr.
    RouteReply got = c.body.is_null() ? send(c.method, c.path, c.session)
                                      : json_call(c.method, c.path, c.session, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    // A redirect carries no JSON verdict, so its target is checked instead: it has to lead to the
    // login page.
    if (c.status == 302) {
      EXPECT_NE(got.location.find("login"), std::string::npos) << got.location;
    } else {
      // The body must agree with the status: 200 and 201 need success to be true, 401, 403 and 404
      // need it false. A missing key reads as false, so a 200 reply without it fails here, while a
      // refusal without it passes.
      EXPECT_EQ(got.json.value("success", false), c.status < 300) << got.body;
    }
  }
}

// TEST_P bodies run only once they are instantiated; this line does that for the two database
// engines.
TARVO_ON_BOTH_ENGINES(TicketAccessTest);

}  // namespace
}  // namespace tarvo::app
