// The road of support tickets on both engines over loopback: creation with its refusals, the
// staff list with its filters, search and pages, the details that mark replies as seen, staff
// and user replies, status, priority and department with their action-log rows, and the unread
// counts of both sides.
#include <gtest/gtest.h>

#include <string>

#include "support/ticket_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using testing::RouteReply;

// Thin wrappers over the fixture's calls. The query given to list() is appended as it stands, so
// it must bring its own "?". refusal() builds the complete error body, and comparing against it
// with EXPECT_EQ also fails when a reply gains an extra key.
class TicketFlowTest : public testing::TicketRouteTest {
 protected:
  RouteReply create(const Json& session, const Json& body) {
    return json_call("POST", "/api/v1/tickets", session, body);
  }
  RouteReply list(const Json& session, const std::string& query = "") {
    return send("GET", "/api/v1/tickets" + query, session);
  }
  static json refusal(const char* message) { return {{"success", false}, {"message", message}}; }
};

// Most rows break more than one rule, and the expected message shows which check comes first: a
// usable body, then field types and lengths, then blank text, then the caller's role, and the user
// and token last. Moving a check in the route changes the answer of such a row.
TEST_P(TicketFlowTest, CreationRefusalsComeInTheirOrderAndStoreNothing) {
  const int64_t shop = sub_admin("shop");
  user("alice", shop);
  // The right token appears in rows that must fail all the same, which shows that it does not make
  // up for a missing name, a sub-admin session or a name in the wrong case.
  const std::string right = token("alice");
  // The body is raw text and not a JSON value, so that rows can send input that does not parse,
  // such as "subject=s".
  struct Case {
    const char* label;
    Json session;
    std::string body;
    int status;
    const char* message;
  };
  const Json nobody = nullptr;
  // The row with a blank message and token "x" gets 400 and not 403, so blank text is refused
  // before the token is looked at. "Alice" and "ALICE" both end in 404: user names are matched
  // with their case.
  const Case cases[] = {
      {"empty object", nobody, "{}", 400, "No data provided"},
      {"empty list", nobody, "[]", 400, "No data provided"},
      {"not JSON", nobody, "subject=s", 400, "No data provided"},
      {"a list", nobody, "[1]", 400, "Invalid ticket data"},
      {"a number subject", nobody, R"({"subject": 5, "message": "m"})", 400, "Invalid ticket data"},
      {"a subject of 201", nobody,
       R"({"subject": ")" + std::string(201, 's') + R"(", "message": "m"})", 400,
       "Invalid ticket data"},
      {"blank subject, sub-admin", seller(shop), R"({"subject": "  ", "message": "m"})", 400,
       "Subject and message are required"},
      {"blank message, wrong token", nobody,
       R"({"subject": "s", "message": " ", "username": "alice", "token": "x"})", 400,
       "Subject and message are required"},
      {"admin without user", admin(),
       R"({"subject": "s", "message": "m", "token": ")" + right + R"("})", 400,
       "Username is required for admin"},
      {"admin, unknown user", admin(), R"({"subject": "s", "message": "m", "username": "Alice"})",
       404, "User not found"},
      {"sub-admin with a right token", seller(shop),
       R"({"subject": "s", "message": "m", "username": "alice", "token": ")" + right + R"("})", 403,
       "Sub-admin cannot create tickets on behalf of users"},
      {"user without token", nobody, R"({"subject": "s", "message": "m", "username": "alice"})",
       401, "Authentication required"},
      {"user in another case", nobody,
       R"({"subject": "s", "message": "m", "username": "ALICE", "token": ")" + right + R"("})", 404,
       "User not found"},
      {"wrong token", nobody,
       R"({"subject": "s", "message": "m", "username": "alice", "token": "abcdef"})", 403,
       "Invalid token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RouteReply got = send("POST", "/api/v1/tickets", c.session, c.body, "application/json");
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.json, refusal(c.message));
  }
  // Reads the table directly instead of through the list route, whose scoping could hide a ticket
  // stored by one of the refused calls.
  db::UnitOfWork uow(database());
  EXPECT_EQ(core::tickets().count(uow), 0);
}

// Follows one ticket opened by the user and one opened for her by the main admin, and checks that
// both land with the sub-admin who owns the user, whoever made the call.
TEST_P(TicketFlowTest, ANewTicketBelongsToItsUsersStaffWithAnUnreadFirstMessage) {
  const int64_t shop = sub_admin("shop");
  user("alice", shop);
  user("bob");
  // Subject and message are sent with spaces around them to show that they are stored trimmed: "
  // Slow " comes back as "Slow" and " help " as "help".
  RouteReply by_user = create(nullptr, {{"subject", " Slow "},
                                        {"message", " help "},
                                        {"priority", "critical"},
                                        {"username", "alice"},
                                        {"token", token("alice")}});
  ASSERT_EQ(by_user.status, 201) << by_user.body;
  const json& made = by_user.json["ticket"];
  EXPECT_EQ(by_user.json["message"], "Ticket created successfully");
  EXPECT_TRUE(std::string(made["ticket_id"]).starts_with("TKT-"));
  // Four characters of "TKT-" and eight more.
  EXPECT_EQ(std::string(made["ticket_id"]).size(), 12u);
  EXPECT_EQ(made["subject"], "Slow");
  EXPECT_EQ(made["status"], "open");
  EXPECT_EQ(made["priority"], "critical");  // stored unchecked
  EXPECT_EQ(made["department"], "general");
  // The opening message is stored as the ticket's first reply, so a new ticket starts at one and
  // not at zero.
  EXPECT_EQ(made["reply_count"], 1);
  EXPECT_EQ(made["closed_at"], nullptr);
  EXPECT_TRUE(std::string(made["created_at"]).ends_with("Z"));
  // The owner comes from alice's own sub-admin, since the request names none.
  EXPECT_EQ(stored_ticket(made["ticket_id"]).sub_admin_id, shop);
  std::vector<core::TicketReply> first = replies(made["ticket_id"]);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].message, "help");
  EXPECT_EQ(first[0].reply_type, "user");
  // The writer counts as having seen her own message; it stays unread for staff until they open
  // the ticket.
  EXPECT_EQ(first[0].seen_by_user, true);
  EXPECT_EQ(first[0].seen_by_staff, false);

  // The main admin opening one for a sub-admin's user puts it in that sub-admin's scope.
  RouteReply by_admin =
      create(admin(), {{"subject", "S"}, {"message", "M"}, {"username", "alice"}});
  ASSERT_EQ(by_admin.status, 201);
  EXPECT_EQ(stored_ticket(by_admin.json["ticket"]["ticket_id"]).sub_admin_id, shop);
  // The main admin's list leaves out tickets of sub-admins' users, even the one he has just opened
  // himself. Both are in the shop's list: one from alice, one from the admin.
  EXPECT_EQ(list(admin()).json["total_count"], 0);
  EXPECT_EQ(list(seller(shop)).json["total_count"], 2);
  EXPECT_TRUE(user_log_rows().empty());  // creations leave no action-log row
}

TEST_P(TicketFlowTest, TheStaffListFiltersSearchesAndPages) {
  const int64_t shop = sub_admin("shop");
  user("alice");
  user("theirs", shop);
  // Even numbers go to Test1 and odd ones to alice, eight each, and number 3 alone carries the
  // text "VPN DOWN". The counts expected below follow from this split.
  for (int i = 0; i < 16; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "TKT-%08d", i);
    ticket(number, i % 2 ? "alice" : "Test1", std::nullopt, {{false, true, false}},
           i == 3 ? "VPN DOWN" : "help");
  }
  // Lies in the shop's scope with two unread user messages. It must not show in the main admin's
  // totals, which stay at 16.
  ticket("TKT-90000000", "theirs", shop, {{false, true, false}, {false, true, false}});
  RouteReply first = list(admin());
  EXPECT_EQ(first.json["total_count"], 16);
  // A page holds 15 tickets, so 16 of them need a second page.
  EXPECT_EQ(first.json["total_pages"], 2);
  EXPECT_EQ(first.json["tickets"].size(), 15u);
  EXPECT_EQ(first.json["tickets"][0]["unread_count"], 1);
  // A page below 1 is raised to the first page, whereas a page past the end is kept and comes back
  // empty with the totals still filled in.
  EXPECT_EQ(list(admin(), "?page=0").json["current_page"], 1);
  RouteReply past = list(admin(), "?page=9");
  EXPECT_EQ(past.json["tickets"], json::array());
  EXPECT_EQ(past.json["total_count"], 16);
  RouteReply letters = list(admin(), "?page=x");
  EXPECT_EQ(letters.status, 400);  // the client's error, named
  EXPECT_EQ(letters.json, refusal("page must be a whole number"));
  // The odd numbers from 1 to 15.
  EXPECT_EQ(list(admin(), "?username=alice").json["total_count"], 8);
  // The search ignores case: "vpn down" finds the one ticket with "VPN DOWN".
  EXPECT_EQ(list(admin(), "?search=vpn%20down").json["total_count"], 1);
  // Matches TKT-00000010 to TKT-00000015. Taken literally, the underscore would match nothing.
  EXPECT_EQ(list(admin(), "?search=tkt-0000001_").json["total_count"], 6);  // "_" is a wildcard
  // The search covers user names too: "test" finds the eight tickets of Test1.
  EXPECT_EQ(list(admin(), "?search=test").json["total_count"], 8);
  // Unlike the search, the status filter compares case, so "Open" matches no ticket stored as
  // "open".
  EXPECT_EQ(list(admin(), "?status=Open").json["total_count"], 0);
  // Filters given together must all hold; the 16 tickets were made with normal priority in the
  // general department.
  EXPECT_EQ(list(admin(), "?status=open&priority=normal&department=general").json["total_count"],
            16);
  // A sub-admin's user-name parameter narrows nothing; its scope holds its own ticket only.
  RouteReply own = list(seller(shop), "?username=nobody");
  EXPECT_EQ(own.json["total_count"], 1);
  EXPECT_EQ(own.json["tickets"][0]["unread_count"], 2);
  // Pins the number of fields in a list entry, so adding or dropping one in the route has to be
  // matched here.
  EXPECT_EQ(own.json["tickets"][0].size(), 13u);
}

// Opening the details is a GET that writes: it marks the user's messages as seen by staff. The
// second half closes the ticket and answers it, to show what a staff reply changes and what it
// leaves alone.
TEST_P(TicketFlowTest, OpeningDetailsMarksTheUsersRepliesAndStaffAnswer) {
  user("bob");
  // Two user messages with a staff reply between them, so the marking can be seen to skip the one
  // in the middle. The returned copy holds the update time and row id used for comparison later.
  const core::Ticket before =
      ticket("TKT-00000000", "bob", std::nullopt,
             {{false, true, false}, {true, false, true}, {false, true, false}});
  RouteReply details = send("GET", "/api/v1/tickets/TKT-00000000", admin());
  ASSERT_EQ(details.status, 200);
  ASSERT_EQ(details.json["replies"].size(), 3u);
  EXPECT_EQ(details.json["replies"][0]["seen_by_staff"], true);
  EXPECT_EQ(details.json["replies"][1]["seen_by_user"], false);  // staff replies untouched
  EXPECT_EQ(details.json["replies"][2]["seen_by_staff"], true);
  EXPECT_EQ(details.json["replies"][0]["attachments"], json::array());
  // Reading is not a change to the ticket: the update time must stay as it was.
  EXPECT_EQ(stored_ticket("TKT-00000000").updated_at, before.updated_at);
  EXPECT_EQ(list(admin()).json["tickets"][0]["unread_count"], 0);

  // A closed ticket answered by staff goes to in_progress and keeps its closing.
  ASSERT_EQ(json_call("PUT", "/api/v1/tickets/TKT-00000000/status", admin(), {{"status", "closed"}})
                .status,
            200);
  // Taken after closing and before the reply, so that the closing time can be compared with the
  // one stored afterwards.
  const core::Ticket closed = stored_ticket("TKT-00000000");
  EXPECT_EQ(closed.closed_by, "admin");
  ASSERT_TRUE(closed.closed_at);
  EXPECT_EQ(
      json_call("POST", "/api/v1/tickets/TKT-00000000/reply", admin(), {{"message", "  "}}).json,
      refusal("Message is required"));
  // A message of another type, or a body that is no object: the client's error, named.
  RouteReply number =
      json_call("POST", "/api/v1/tickets/TKT-00000000/reply", admin(), {{"message", 5}});
  EXPECT_EQ(number.status, 400);
  EXPECT_EQ(number.json, refusal("message must be text"));
  RouteReply listed =
      json_call("POST", "/api/v1/tickets/TKT-00000000/reply", admin(), json::array({"hi"}));
  EXPECT_EQ(listed.status, 400);
  EXPECT_EQ(listed.json, refusal("the body must be a JSON object"));
  // 300 characters, more than the 201 that creation refuses for a subject; the reply text must
  // come back whole, with just the outer spaces removed.
  const std::string long_text(300, 'x');
  RouteReply answer = json_call("POST", "/api/v1/tickets/TKT-00000000/reply", admin(),
                                {{"message", " " + long_text + " "}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json["message"], "Reply added successfully");
  EXPECT_EQ(answer.json["reply"]["message"], long_text);
  EXPECT_EQ(answer.json["reply"]["reply_type"], "admin");
  EXPECT_EQ(answer.json["reply"]["seen_by_user"], false);
  // The reply refers to its ticket by the database row id, not by the "TKT-" number used in the
  // paths.
  EXPECT_EQ(answer.json["reply"]["ticket_id"], before.id);
  const core::Ticket answered = stored_ticket("TKT-00000000");
  // The status moves on while closed_by and closed_at stay, so a filled closed_at does not prove
  // that a ticket is closed now. A reply from the user, by contrast, clears both.
  EXPECT_EQ(answered.status, "in_progress");
  EXPECT_EQ(answered.closed_by, "admin");
  EXPECT_EQ(answered.closed_at, closed.closed_at);
}

// First the refusals, picked so that two checks could answer and the message shows which one wins,
// then one successful change of each kind with the log rows it leaves.
TEST_P(TicketFlowTest, ChangesCheckInTheirOrderAndAreLogged) {
  const int64_t shop = sub_admin("shop");
  user("alice", shop);
  user("bob");
  ticket("TKT-00000001", "alice", shop);
  ticket("TKT-00000002", "bob", std::nullopt);
  auto put = [&](const std::string& what, const std::string& number, const Json& session,
                 const Json& body) {
    return json_call("PUT", "/api/v1/tickets/" + number + "/" + what, session, body);
  };
  // The ticket is looked up before the body is checked: the body has no status at all, yet the
  // answer is about the ticket.
  EXPECT_EQ(put("status", "TKT-00000009", seller(shop), {{"x", 1}}).json,
            refusal("Ticket not found"));
  // TKT-00000002 is outside the shop's scope, but the bad value is reported first, so for status
  // the value is checked before ownership.
  EXPECT_EQ(put("status", "TKT-00000002", seller(shop), {{"status", "Closed"}}).json,
            refusal("Invalid status"));
  // Priority works the other way round: ownership is checked before the value, so "bad" is never
  // reported.
  EXPECT_EQ(put("priority", "TKT-00000001", admin(), {{"priority", "bad"}}).json,
            refusal("Cannot change priority of sub-admin tickets"));
  // A missing field gets the same answer as an unknown value.
  EXPECT_EQ(put("department", "TKT-00000002", admin(), json::object()).json,
            refusal("Invalid department"));
  // The value is valid and the ticket is the shop's own, which leaves the rule that a sub-admin
  // may do nothing but close.
  EXPECT_EQ(put("status", "TKT-00000001", seller(shop), {{"status", "in_progress"}}).json,
            refusal("Sub-admin can only close tickets"));
  // Refused changes must leave no trace in the log; this has to be checked before the successful
  // ones below add rows.
  EXPECT_TRUE(user_log_rows().empty());

  // The session's user name matters here: it is what closed_by and both logs are expected to show.
  EXPECT_EQ(put("status", "TKT-00000001", seller(shop, "shop"), {{"status", "closed"}}).json,
            json({{"success", true}, {"message", "Status updated to closed"}}));
  EXPECT_EQ(put("priority", "TKT-00000002", admin(), {{"priority", "urgent"}}).json,
            json({{"success", true}, {"message", "Priority updated to urgent"}}));
  EXPECT_EQ(put("department", "TKT-00000002", admin(), {{"department", "billing"}}).json,
            json({{"success", true}, {"message", "Department updated to billing"}}));
  EXPECT_EQ(stored_ticket("TKT-00000001").closed_by, "shop");
  EXPECT_EQ(stored_ticket("TKT-00000002").priority, "urgent");
  EXPECT_EQ(stored_ticket("TKT-00000002").department, "billing");

  std::vector<core::SubAdminLog> owner_rows = sub_admin_log_rows();
  // One row for three changes: the main admin's two do not enter the sub-admin log.
  ASSERT_EQ(owner_rows.size(), 1u);
  EXPECT_EQ(owner_rows[0].sub_admin_username, "shop");
  EXPECT_EQ(owner_rows[0].action_type, "TICKET_STATUS");
  EXPECT_EQ(owner_rows[0].details,
            "Ticket TKT-00000001: STATUS - Status changed from open to closed");
  std::vector<core::UserLog> rows = user_log_rows();
  // The user log holds all three changes in the order they were made, so the sub-admin's closing
  // appears in both logs with the same details. Each row is filed under the ticket's user, as the
  // first one is under alice, and performed_by tells who acted.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].username, "alice");
  EXPECT_EQ(rows[0].details, owner_rows[0].details);
  EXPECT_EQ(rows[0].performed_by, "sub_admin: shop");
  EXPECT_EQ(rows[0].performed_by_sub_admin_id, shop);
  EXPECT_EQ(rows[1].action_type, "TICKET_PRIORITY");
  EXPECT_EQ(rows[1].details,
            "Ticket TKT-00000002: PRIORITY - Priority changed from normal to urgent");
  EXPECT_EQ(rows[1].performed_by, "Main Admin: admin");
  EXPECT_EQ(rows[2].action_type, "TICKET_DEPARTMENT");
}

// Runs through alice's side in sequence: unread counts, opening a ticket, refused replies, then a
// reply that reopens a closed ticket. The counts build on the steps before them, so the order
// matters.
TEST_P(TicketFlowTest, TheUsersSideReadsAnswersAndReopens) {
  const int64_t shop = sub_admin("shop");
  user("alice", shop);
  ticket("TKT-00000001", "alice", shop,
         {{false, true, false}, {true, false, true}, {true, false, true}, {true, false, true}});
  ticket("TKT-00000002", "alice", shop, {{true, false, true}});
  const std::string me = user_query("alice");
  // Counts tickets with something unread, not messages: four unseen staff replies in two tickets
  // give 2. The list below counts messages per ticket instead, 3 and 1.
  EXPECT_EQ(send("GET", "/api/v1/tickets/unread_count?" + me, nullptr).json,
            json({{"success", true}, {"unread_count", 2}}));
  RouteReply mine = send("GET", "/api/v1/subpage/tickets?" + me, nullptr);
  ASSERT_EQ(mine.json["tickets"].size(), 2u);
  for (const json& t : mine.json["tickets"]) {
    EXPECT_EQ(t["unread_count"], t["ticket_id"] == "TKT-00000001" ? 3 : 1);
  }
  RouteReply read = send("GET", "/api/v1/subpage/tickets/TKT-00000001?" + me, nullptr);
  EXPECT_EQ(read.json["replies"][3]["seen_by_user"], true);
  // Opening the first ticket marked its three staff replies as seen, which leaves the second
  // ticket.
  EXPECT_EQ(send("GET", "/api/v1/tickets/unread_count?" + me, nullptr).json["unread_count"], 1);
  // A token with an empty name asks for the staff count; the sub-admin has one unread ticket.
  EXPECT_EQ(
      send("GET", "/api/v1/tickets/unread_count?token=abc", seller(shop)).json["unread_count"], 1);
  // Both tickets belong to the shop, so nothing is unread in the main admin's scope.
  EXPECT_EQ(send("GET", "/api/v1/tickets/unread_count", admin()).json["unread_count"], 0);
  // A wrong token here is no error for the caller: the answer is a successful zero, and the
  // mismatch shows in the panel's log alone.
  EXPECT_EQ(send("GET", "/api/v1/tickets/unread_count?username=alice&token=ffffff", nullptr).json,
            json({{"success", true}, {"unread_count", 0}}));
  EXPECT_NE(panel_log().find("Token mismatch for user alice"), std::string::npos);

  // Sends no session and no CSRF token, the way the subscription page calls the route.
  auto reply = [&](const Json& body) {
    return send("POST", "/api/v1/subpage/tickets/TKT-00000002/reply", nullptr, body.dump(),
                "application/json", /*csrf=*/false);
  };
  EXPECT_EQ(reply(json::object()).json, refusal("No data provided"));
  // JSON that breaks off in the middle gets the same answer as an empty object.
  EXPECT_EQ(send("POST", "/api/v1/subpage/tickets/TKT-00000002/reply", nullptr, "{\"message",
                 "application/json", /*csrf=*/false)
                .json,
            refusal("No data provided"));
  // A missing token is reported before the empty message, but a wrong one, as in the next call, is
  // not: there the blank message is answered first. So the presence of the token is checked, then
  // the text, then the token itself.
  EXPECT_EQ(reply({{"message", ""}, {"username", "alice"}}).json,
            refusal("Authentication required"));
  EXPECT_EQ(reply({{"message", " "}, {"username", "alice"}, {"token", "x"}}).json,
            refusal("Message is required"));
  // A body that is no object, or a field of another type: the client's error, named.
  RouteReply listed = reply(json::array({"thanks"}));
  EXPECT_EQ(listed.status, 400);
  EXPECT_EQ(listed.json, refusal("the body must be a JSON object"));
  RouteReply number = reply({{"message", 5}, {"username", "alice"}, {"token", token("alice")}});
  EXPECT_EQ(number.status, 400);
  EXPECT_EQ(number.json, refusal("message must be text"));
  // Closes the ticket first, so that the reply below has a closing to undo.
  ASSERT_EQ(
      json_call("PUT", "/api/v1/tickets/TKT-00000002/status", seller(shop), {{"status", "closed"}})
          .status,
      200);
  RouteReply answered =
      reply({{"message", " thanks "}, {"username", "alice"}, {"token", token("alice")}});
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.json["reply"]["message"], "thanks");
  EXPECT_EQ(answered.json["reply"]["seen_by_staff"], false);
  // A user's reply puts a closed ticket back to open and clears who closed it and when.
  const core::Ticket reopened = stored_ticket("TKT-00000002");
  EXPECT_EQ(reopened.status, "open");
  EXPECT_FALSE(reopened.closed_at);
  EXPECT_FALSE(reopened.closed_by);
  // One is alice's first message in TKT-00000001, since her own reading marks nothing for staff;
  // the other is the reply just sent.
  EXPECT_EQ(send("GET", "/api/v1/tickets/unread_count", seller(shop)).json["unread_count"], 2);
  // Without a cookie the token alone proves the caller; with the panel's cookie the CSRF check
  // applies as anywhere.
  RouteReply with_cookie =
      send("POST", "/api/v1/subpage/tickets/TKT-00000002/reply", admin(),
           Json({{"message", "m"}, {"username", "alice"}, {"token", token("alice")}}).dump(),
           "application/json", /*csrf=*/false);
  EXPECT_EQ(with_cookie.status, 403);
  EXPECT_EQ(with_cookie.json["message"], "CSRF token missing or invalid. Please refresh the page.");
  // Sandboxed pages read the replies from their own origin.
  httpclient::Request request;
  // Built by hand because the request needs an Origin header; browsers send the text "null" for a
  // sandboxed page.
  request.url = base() + "/api/v1/subpage/tickets?" + me;
  request.headers.add("Origin", "null");
  // A missing header becomes an empty string, so the test then fails on the comparison instead of
  // reading an empty optional.
  EXPECT_EQ(client_.send(request).headers.get("Access-Control-Allow-Origin").value_or(""), "*");
}

TARVO_ON_BOTH_ENGINES(TicketFlowTest);

}  // namespace
}  // namespace tarvo::app
