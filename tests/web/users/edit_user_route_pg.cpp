// The user edit route on both engines, through the panel's web application on loopback: the
// user is looked up before ownership is tested, a refusal of the edit procedure is answered 500
// with its message and changes nothing, and a saved edit comes back as the user's list row for
// the table and the cards, rendered from the real row templates.
#include <gtest/gtest.h>

#include <string>

#include "base/timeutil.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/pg_server_switch.hpp"
#include "support/user_route_fixture.hpp"
#include "users/status_cache.hpp"

namespace tarvo::app {
namespace edit_user_route_pg {
namespace {

// Replies compare without regard to key order.
using Json = nlohmann::json;
using testing::Fields;
using testing::RouteReply;

class EditUserRouteTest : public testing::UserRouteTest {
 protected:
  void SetUp() override {
    UserRouteTest::SetUp();
    if (IsSkipped()) return;
    root().write(wireguard::WG1_BASE, "[Interface]\nPrivateKey = x\n");
  }
  RouteReply edit(const Json& session, const std::string& name, const Fields& form) {
    return call("POST", "/edit_user/" + name, session, form);
  }
  // The user's row and card as the list renders them now: {"desktop_html", "mobile_html", ...}.
  pyjson::Json list_rows(const pyjson::Json& session, const std::string& name, int64_t owner) {
    RouteReply reply =
        call("GET", "/api/v1/users/list?search=" + name + "&view_as_admin=" + std::to_string(owner),
             session);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return pyjson::loads(reply.body);
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  // What a reader sees of the markup: the text without tags, runs of white space as one blank.
  static std::string shown(const std::string& html) {
    std::string out;
    bool in_tag = false;
    for (char c : html) {
      if (c == '<') in_tag = true;
      if (!in_tag) {
        bool blank = c == ' ' || c == '\n' || c == '\t';
        if (!blank)
          out += c;
        else if (!out.empty() && out.back() != ' ')
          out += ' ';
      }
      if (c == '>') in_tag = false;
    }
    return out;
  }
};

TEST_P(EditUserRouteTest, UnknownNamesAnswer404BeforeOwnershipIsTested) {
  expect_lookup_before_ownership("POST", "/edit_user/", {{"max_clients", "7"}}, "User not found.",
                                 "You do not have permission to edit this user.");
  EXPECT_EQ(reload("theirs").max_clients, 1);
  EXPECT_EQ(reload("nobodys").max_clients, 1);
}

TEST_P(EditUserRouteTest, RefusalOfTheEditIsAnswered500AndChangesNothing) {
  user("ann", std::nullopt, [](core::User& u) { u.notes = "before"; });
  RouteReply reply =
      edit(admin(), "ann", {{"max_clients", "0"}, {"notes", "after"}, {"enable_openvpn", "on"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json, Json({{"success", false}, {"message", "max_clients must be at least 1."}}));
  core::User after = reload("ann");
  EXPECT_EQ(after.max_clients, 1);
  EXPECT_EQ(after.notes, "before");

  reply =
      edit(admin(), "ann", {{"edit_use_flexible_days", "on"}, {"pending_activation_days", "400"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json["message"], "pending_activation_days must be between 1 and 365.");
  EXPECT_EQ(reload("ann").activation_type, "fixed_date");
}

TEST_P(EditUserRouteTest, SavedEditComesBackAsTheListRow) {
  int64_t shop = sub_admin([](core::SubAdmin& s) { s.allowed_servers = "not json"; });
  user("bob", shop, [](core::User& u) { u.download_bytes = 1536; });
  users::set_user_live_status("bob", {.active = 2, .last_update = 1});

  struct Case {
    const char* name;
    Json session;
  };
  const Case cases[] = {{"main admin on a sub-admin's user", admin()},
                        {"the owner, whose allowed servers do not parse", seller(shop)}};
  int limit = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++limit;
    RouteReply reply = edit(c.session, "bob",
                            {{"max_clients", "3"},
                             {"edit_data_limit", std::to_string(limit)},
                             {"edit_data_limit_unit", "GB"},
                             {"data_limit", "999"},
                             {"notes", "vip <b>"},
                             {"enable_openvpn", "on"},
                             {"expiry_date", ""}});
    ASSERT_EQ(reply.status, 200) << reply.json.dump();
    EXPECT_EQ(reply.json["success"], true);
    EXPECT_EQ(reply.json["message"], "User updated successfully.");
    EXPECT_EQ(reply.json["username"], "bob");
    {
      std::string html = reply.json["updated_html"]["desktop"].get<std::string>();
      EXPECT_TRUE(has(html, "data-username=\"bob\"")) << html;
      EXPECT_TRUE(has(shown(html), "2 / 3")) << html;
      EXPECT_TRUE(has(shown(html), "&lt; 0.01 GB / " + std::to_string(limit) + " GB")) << html;
      EXPECT_TRUE(has(html, "Unlimited")) << html;
      EXPECT_TRUE(has(html, "vip &lt;b&gt;")) << html;
      EXPECT_TRUE(has(html, ">Active<")) << html;
      EXPECT_TRUE(has(html, ">OpenVPN<")) << html;
      EXPECT_TRUE(has(html, "usage-bar")) << html;
      EXPECT_FALSE(has(html, ">L2TP<")) << html;
    }
    // The card is built in the browser from the row.
    EXPECT_EQ(reply.json["updated_html"]["mobile"],
              "<div class=\"card user-card mb-2 shadow-sm\" data-username=\"bob\"></div>\n");
    pyjson::Json listed = list_rows(c.session, "bob", shop);
    EXPECT_EQ(reply.json["updated_html"]["desktop"], listed["desktop_html"]);
    EXPECT_EQ(reply.json["updated_html"]["mobile"], listed["mobile_html"]);
    core::User after = reload("bob");
    EXPECT_EQ(after.max_clients, 3);
    EXPECT_EQ(after.data_limit, limit);
    EXPECT_EQ(after.notes, "vip <b>");
  }
}

TEST_P(EditUserRouteTest, ProtocolsWhoseSwitchIsNotSentAreSwitchedOff) {
  user("cat", std::nullopt, [](core::User& u) {
    u.enable_openvpn = true;
    u.enable_l2tp = true;
    u.l2tp_password = "l2tpPass1";
    u.enable_cisco = true;
    u.cisco_password = "ciscoPass1";
  });
  RouteReply reply = edit(admin(), "cat", {{"max_clients", "1"}});
  ASSERT_EQ(reply.status, 200) << reply.json.dump();
  core::User after = reload("cat");
  EXPECT_FALSE(after.enable_openvpn);
  EXPECT_FALSE(after.enable_l2tp);
  EXPECT_FALSE(after.enable_cisco);
  EXPECT_FALSE(after.enable_wg1);
  EXPECT_FALSE(after.enable_singbox);
  std::string html = reply.json["updated_html"]["desktop"].get<std::string>();
  EXPECT_FALSE(has(html, ">OpenVPN<")) << html;

  // Switched on again with blank passwords: the stored ones stay.
  reply = edit(admin(), "cat",
               {{"enable_l2tp", "on"}, {"l2tp_password", "  "}, {"enable_cisco", "on"}});
  ASSERT_EQ(reply.status, 200) << reply.json.dump();
  after = reload("cat");
  EXPECT_TRUE(after.enable_l2tp);
  EXPECT_EQ(after.l2tp_password, "l2tpPass1");
  EXPECT_EQ(after.cisco_password, "ciscoPass1");
}

TEST_P(EditUserRouteTest, AStoredEditWithWireGuardLeftUndoneSaysBoth) {
  standins_->reply_to("wg", {"set"}, {.status = 1, .err = "Unable to modify interface"});
  user("dan", std::nullopt, [](core::User& u) { u.enable_openvpn = true; });
  RouteReply reply =
      edit(admin(), "dan",
           {{"enable_openvpn", "on"}, {"enable_wg1", "on"}, {"notes", "with WireGuard"}});
  ASSERT_EQ(reply.status, 200) << reply.json.dump();
  const std::string failure =
      "WireGuard could not be updated: the main server's wg1 did not take the user's peer (the "
      "panel's log says why).";
  EXPECT_EQ(reply.json["success"], true);
  EXPECT_EQ(reply.json["message"], "User updated; " + failure);
  EXPECT_EQ(reply.json["warnings"], Json::array({failure}));
  core::User after = reload("dan");
  EXPECT_TRUE(after.enable_wg1);
  EXPECT_EQ(after.notes, "with WireGuard");
  EXPECT_TRUE(after.wg1_ip.has_value());
}

// The database goes away after the edit is stored, while the reply reads the row it shows (which
// waits for the domain table that a connection of the test's own holds locked): the edit is
// answered as stored, its row too when the database is back within a few seconds, else with what
// could not be shown.
TEST_P(EditUserRouteTest, AnEditStoredBeforeAnOutageIsAnsweredAsStored) {
  if (engine() != db::Engine::postgres) GTEST_SKIP() << "the outage is the server's";
  timeutil::use_system_clock();  // the waits for the database run on the system clock
  user("carl");
  for (const bool back : {true, false}) {
    SCOPED_TRACE(back ? "the database comes back" : "the database stays away");
    const int clients = back ? 4 : 5;
    RouteReply reply;
    tarvo::testing::pg_outage_at_lock(
        database(), "LOCK TABLE ssl_domain IN ACCESS EXCLUSIVE MODE", back,
        [this] { return panel_log(); },
        [&] {
          reply = edit(admin(), "carl",
                       {{"max_clients", std::to_string(clients)},
                        {"enable_openvpn", "on"},
                        {"expiry_date", ""}});
        });
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json["success"], true);
    EXPECT_EQ(reload("carl").max_clients, clients);
    if (back) {
      EXPECT_EQ(reply.json["message"], "User updated successfully.");
      EXPECT_TRUE(has(reply.json["updated_html"]["desktop"], "data-username=\"carl\""));
      EXPECT_FALSE(reply.json.contains("warnings"));
    } else {
      const std::string warning =
          "The user's row could not be shown (reload the list): the database cannot be reached";
      EXPECT_EQ(reply.json["message"], "User updated successfully. " + warning + ".");
      EXPECT_FALSE(reply.json.contains("updated_html"));
      EXPECT_EQ(reply.json["warnings"], Json::array({warning}));
    }
  }
}

TARVO_ON_BOTH_ENGINES(EditUserRouteTest);

}  // namespace
}  // namespace edit_user_route_pg
}  // namespace tarvo::app
