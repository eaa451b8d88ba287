// The live side of support tickets on both engines over loopback: npm socket.io-client pages of
// the main admin, two sub-admins, a user with a right and a wrong token, a sandboxed user page
// (origin "null") and another user join their rooms; every ticket operation's events arrive in
// the order of the operation, and refused joins receive nothing.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/proc.hpp"
#include "support/eventually.hpp"
#include "support/ticket_fixture.hpp"

namespace tarvo::app {
namespace live_pg {
namespace {

using pyjson::Json;
using Events = std::vector<std::string>;
using testing::RouteReply;

class TicketLiveTest : public testing::TicketRouteTest {
 protected:
  // A page with this cookie and origin ("" for none) that sends these joins and then joins the
  // probe user's room, which tells the test that its earlier joins are handled.
  std::future<proc::Result> page(const Json& session, const std::vector<Json>& events,
                                 const std::string& origin = "") {
    Json joins = Json::array();
    for (const Json& e : events) joins.push_back(e);
    joins.push_back(user_join("join_user_room", "probe", token("probe")));
    ++pages_;
    return std::async(std::launch::async, [this, cookie = cookie(session), joins, origin] {
      return proc::run({TARVO_NODE, TARVO_TICKET_CLIENT_SCRIPT, base()},
                       {.env = {{"NODE_PATH", TARVO_SOCKETIO_NODE_PATH},
                                {"SCENARIO_COOKIE", cookie},
                                {"SCENARIO_ORIGIN", origin},
                                {"SCENARIO_JOINS", joins.dump()}},
                        .timeout = 90});
    });
  }
  static Events received(std::future<proc::Result>& page) {
    proc::Result result = page.get();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    Json out = pyjson::loads(result.out);
    EXPECT_FALSE(out.contains("error")) << result.out;
    Events events;
    for (const Json& e : out["events"]) events.push_back(e.get<std::string>());
    return events;
  }
  static Json ticket_join(const std::string& number) {
    return Json::array({"join_ticket_room", {{"ticket_id", number}}});
  }
  static Json admin_join() { return Json::array({"join_admin_room", nullptr}); }
  Json user_join(const std::string& event, const std::string& name, const std::string& given,
                 const std::string& number = "") {
    Json data = {{"username", name}, {"token", given}};
    if (!number.empty()) data["ticket_id"] = number;
    return Json::array({event, data});
  }
  int pages_ = 0;
};

TEST_P(TicketLiveTest, EachOperationsEventsReachTheirRoomsInOrder) {
  const int64_t a = sub_admin("shop_a");
  const int64_t b = sub_admin("shop_b");
  user("bob");
  user("alice", a);
  user("probe");
  ticket("TKT-00000001", "bob", std::nullopt);
  ticket("TKT-00000002", "alice", a);
  const std::string bob = token("bob");

  auto admin_page = page(admin(), {admin_join(), ticket_join("TKT-00000001")});
  auto a_page = page(seller(a, "shop_a"),
                     {admin_join(), ticket_join("TKT-00000002"), ticket_join("TKT-00000001")});
  auto b_page = page(seller(b, "shop_b"),
                     {admin_join(), ticket_join("TKT-00000002"),
                      Json::array({"join_subadmin_room", {{"sub_admin_id", std::to_string(b)}}})});
  auto bob_page = page(nullptr, {user_join("join_user_room", "bob", bob),
                                 user_join("join_ticket_room", "bob", bob, "TKT-00000001"),
                                 user_join("join_ticket_room", "bob", bob, "TKT-00000002")});
  auto wrong_page = page(nullptr, {user_join("join_user_room", "bob", "000000"),
                                   user_join("join_ticket_room", "bob", "000000", "TKT-00000001"),
                                   user_join("join_ticket_room", "Bob", bob, "TKT-00000001")});
  // A sandboxed page: only its user's room; the ticket room and the admin cookie count for
  // nothing there.
  auto sandboxed = page(admin(),
                        {admin_join(), user_join("join_ticket_room", "bob", bob, "TKT-00000001"),
                         user_join("join_user_room", "bob", bob)},
                        "null");
  auto alice_page =
      page(nullptr, {user_join("join_user_room", "alice", token("alice")),
                     user_join("join_ticket_room", "alice", token("alice"), "TKT-00000002")});
  http::socketio::Server& channel = web_->channel();
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] { return channel.room_size("room_user_probe") == static_cast<std::size_t>(pages_); },
      std::chrono::seconds(60)));
  EXPECT_EQ(channel.room_size("room_ticket_TKT-00000001"), 2u);
  EXPECT_EQ(channel.room_size("room_ticket_TKT-00000002"), 2u);
  EXPECT_EQ(channel.room_size("room_user_bob"), 2u);

  // The operations, one after another.
  RouteReply created =
      json_call("POST", "/api/v1/tickets", nullptr,
                {{"subject", "S"}, {"message", "M"}, {"username", "bob"}, {"token", bob}});
  ASSERT_EQ(created.status, 201);
  const std::string fresh = created.json["ticket"]["ticket_id"];
  ASSERT_EQ(
      json_call("POST", "/api/v1/tickets/TKT-00000001/reply", admin(), {{"message", "hi"}}).status,
      200);
  ASSERT_EQ(send("POST", "/api/v1/subpage/tickets/TKT-00000001/reply", nullptr,
                 Json({{"message", "ok"}, {"username", "bob"}, {"token", bob}}).dump(),
                 "application/json", false)
                .status,
            200);
  ASSERT_EQ(json_call("PUT", "/api/v1/tickets/TKT-00000001/status", admin(), {{"status", "closed"}})
                .status,
            200);
  ASSERT_EQ(
      json_call("PUT", "/api/v1/tickets/TKT-00000001/priority", admin(), {{"priority", "high"}})
          .status,
      200);
  ASSERT_EQ(json_call("PUT", "/api/v1/tickets/TKT-00000001/department", admin(),
                      {{"department", "billing"}})
                .status,
            200);
  ASSERT_EQ(json_call("PUT", "/api/v1/tickets/TKT-00000002/status", seller(a, "shop_a"),
                      {{"status", "closed"}})
                .status,
            200);
  channel.emit("done", nullptr);

  const std::string t1 = "TKT-00000001", t2 = "TKT-00000002";
  auto n = [](const std::string& number, const char* kind) {
    return "ticket_notification:" + number + ":" + kind;
  };
  EXPECT_EQ(
      received(admin_page),
      (Events{n(fresh, "new"), "ticket_reply:" + t1 + ":reply", "ticket_reply:" + t1 + ":reply",
              n(t1, "reply"), "ticket_status_change:" + t1 + ":status", n(t1, "status"),
              "ticket_priority_change:" + t1 + ":priority", n(t1, "priority"),
              "ticket_department_change:" + t1 + ":department", n(t1, "department")}));
  EXPECT_EQ(received(a_page), (Events{"ticket_status_change:" + t2 + ":status", n(t2, "status")}));
  EXPECT_EQ(received(b_page), Events{});
  const Events bob_room = {n(fresh, "new"), n(t1, "reply"),    n(t1, "reply"),
                           n(t1, "status"), n(t1, "priority"), n(t1, "department")};
  EXPECT_EQ(received(bob_page),
            (Events{n(fresh, "new"), "ticket_reply:" + t1 + ":reply", n(t1, "reply"),
                    "ticket_reply:" + t1 + ":reply", n(t1, "reply"),
                    "ticket_status_change:" + t1 + ":status", n(t1, "status"),
                    "ticket_priority_change:" + t1 + ":priority", n(t1, "priority"),
                    "ticket_department_change:" + t1 + ":department", n(t1, "department")}));
  EXPECT_EQ(received(wrong_page), Events{});
  EXPECT_EQ(received(sandboxed), bob_room);
  EXPECT_EQ(received(alice_page),
            (Events{"ticket_status_change:" + t2 + ":status", n(t2, "status")}));
}

TARVO_ON_BOTH_ENGINES(TicketLiveTest);

}  // namespace
}  // namespace live_pg
}  // namespace tarvo::app
