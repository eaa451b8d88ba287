// One row the panel cannot read beside sound rows, over the whole web application on loopback:
// the lists, pages and jobs that meet it go on with every other row and name it in the log once,
// however often they read it. A date that is not a date can stand only in SQLite; the texts and
// JSON lists (a permission list that is no JSON, a reply's attachments, the settings' tunnel
// profiles as an object) are met on both engines.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/model/audit.hpp"
#include "core/model/router.hpp"
#include "nodes/status_check.hpp"
#include "users/sub_admins/limits.hpp"
#include "web/nodes/node_route_fixture.hpp"

namespace tarvo::app::testing {
namespace unreadable_rows_pg {
namespace {

class UnreadableRowsTest : public NodeRouteTest {
 protected:
  void before_start() override {
    root().write("/root/settings.json",
                 R"({"api_keys": [{"key": "main-key", "is_active": true}]})");
  }
  bool sqlite() const { return engine() == db::Engine::sqlite; }
  // Stores `text` in a column of a row, as a hand edit or an older version would have.
  void spoil(const std::string& table, const std::string& column, int64_t id,
             const std::string& text) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(uow,
                  "UPDATE " + db::quote_identifier(table) + " SET " + db::quote_identifier(column) +
                      " = :t WHERE id = :id",
                  {{"t", text}, {"id", id}});
    }));
  }
  size_t log_lines_with(const std::string& text) {
    const std::string log = panel_log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // GET of each path as the main admin, with its key for a path marked "key:" (twice: a list read
  // at every request names the row once): 200, holding `shown` and not `left_out` (when given).
  void pages_go_on(const std::vector<std::string>& paths, const std::string& shown,
                   const std::string& left_out = "") {
    for (int round = 0; round < 2; ++round) {
      for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        RouteReply reply = path.starts_with("key:") ? send_with_key(path.substr(4), "main-key")
                                                    : call("GET", path, admin());
        EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 400);
        EXPECT_NE(reply.body.find(shown), std::string::npos) << reply.body.substr(0, 400);
        if (!left_out.empty()) {
          EXPECT_EQ(reply.body.find(left_out), std::string::npos) << reply.body.substr(0, 400);
        }
      }
    }
  }
  std::string address(int k) const { return case_address(244, 245, k, 4); }
};

TEST_P(UnreadableRowsTest, ADateThatIsNoneLeavesItsRowOutAndEveryOtherRowIsServed) {
  if (!sqlite()) GTEST_SKIP() << "a date column of PostgreSQL holds only dates";
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"a node's last_checked",
       [&] {
         const int64_t sound = node("n-sound", address(0));
         const int64_t spoilt = node("n-spoilt", address(1));
         spoil("node", "last_checked", spoilt, "garbage");
         pages_go_on({"/get_nodes", "/get_all_nodes_with_details", "/get_nodes_for_user_management",
                      "key:/api/v1/nodes"},
                     "n-sound", "n-spoilt");
         // The health check goes on for the other node: nothing answers at its address.
         for (int run = 0; run < 2; ++run) nodes::check_nodes_health(database());
         EXPECT_EQ(stored(sound)->status, "offline");
         EXPECT_TRUE(stored(sound)->last_checked);
         EXPECT_EQ(log_lines_with("The row " + std::to_string(spoilt) +
                                  " (n-spoilt) of table node cannot be read and is left out: "
                                  "its last_checked holds garbage, not a date-time"),
                   1u);
       }},
      {"a user's expiry_date and disabled_until",
       [&] {
         user("ann");
         const int64_t bob = user("bob").id;
         const int64_t cid = user("cid").id;
         spoil("user", "expiry_date", bob, "garbage");
         spoil("user", "disabled_until", cid, "2024-99-99");
         pages_go_on({"/", "/api/v1/users/list", "key:/api/v1/users/list_all"}, "ann", "bob");
         EXPECT_EQ(call("GET", "/api/v1/users/list", admin()).body.find("cid"), std::string::npos);
         EXPECT_EQ(log_lines_with("(bob) of table user cannot be read and is left out: its "
                                  "expiry_date holds garbage, not a date-time"),
                   1u);
         EXPECT_EQ(log_lines_with("(cid) of table user cannot be read and is left out: its "
                                  "disabled_until holds 2024-99-99, not a date-time"),
                   1u);
       }},
      {"a sub-admin's expiry_date",
       [&] {
         const int64_t lapsed = sub_admin("lapsed", [](core::SubAdmin& s) {
           s.expiry_date = db::DateTime{2020, 1, 1, 0, 0, 0, 0};
         });
         const int64_t spoilt = sub_admin("spoilt");
         spoil("sub_admin", "expiry_date", spoilt, "garbage");
         std::vector<int64_t> held;
         users::SubAdminHandOver hand_over{
             .disable = [&](int64_t id,
                            std::vector<std::string>) { return held.push_back(id), true; },
             .reenable = [](int64_t) { return true; }};
         for (int run = 0; run < 2; ++run) users::sweep_sub_admin_limits(database(), hand_over);
         // The limits hold for the other sub-admin.
         EXPECT_EQ(held, (std::vector<int64_t>{lapsed}));
         EXPECT_EQ(log_lines_with("(spoilt) of table sub_admin cannot be read and is left out"),
                   1u);
         pages_go_on({"/sub_admins_management"}, "lapsed");
         pages_go_on({"/api_sub_admins_list"}, "lapsed", "spoilt");
       }},
      {"a ticket's created_at",
       [&] {
         int64_t spoilt = 0;
         for (const char* id : {"TKT-00000001", "TKT-00000002"}) {
           core::Ticket t;
           t.ticket_id = id;
           t.username = "ann";
           t.subject = std::string("about ") + id;
           ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::tickets().insert(uow, t); }));
           spoilt = t.id;
         }
         spoil("tickets", "created_at", spoilt, "garbage");
         pages_go_on({"/api/v1/tickets"}, "TKT-00000001", "TKT-00000002");
         EXPECT_EQ(log_lines_with("of table tickets cannot be read and is left out"), 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
  }
}

TEST_P(UnreadableRowsTest, AStoredListThatIsNoListReadsAsNoneWhereverItIsShown) {
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* named;
  };
  const Case cases[] = {
      {"a user's allowed_wg_instances",
       [&] {
         user("ann");
         const int64_t bob = user("bob").id;
         spoil("user", "allowed_wg_instances", bob, "garbage");
         pages_go_on({"key:/api/v1/users/list_all", "/get_download_options/bob",
                      "/get_user_data/bob", "/api/v1/users/list"},
                     "bob");
       },
       "(bob) of table user: its allowed_wg_instances holds garbage, not JSON; it is read as "
       "nothing"},
      {"a sub-admin's lists",
       [&] {
         const int64_t shop = sub_admin("shop");
         sub_admin("other");
         spoil("sub_admin", "allowed_wg_instances", shop, "garbage");
         spoil("sub_admin", "allowed_servers", shop, "{not json");
         pages_go_on({"/api_sub_admins_list", "/edit_sub_admin/" + std::to_string(shop)}, "shop");
         pages_go_on({"/api_sub_admins_list"}, "other");
       },
       "(shop) of table sub_admin: its allowed_wg_instances holds garbage, not a JSON list"},
      {"a reply's attachments",
       [&] {
         core::Ticket t;
         t.ticket_id = "TKT-00000003";
         t.username = "ann";
         t.subject = "files";
         ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::tickets().insert(uow, t); }));
         for (const char* message : {"first", "second"}) {
           core::TicketReply r;
           r.ticket_id = t.id;
           r.username = "ann";
           r.message = message;
           ASSERT_TRUE(
               accepted([&](db::UnitOfWork& uow) { core::ticket_replies().insert(uow, r); }));
           if (message == std::string("second")) spoil("ticket_replies", "attachments", r.id, "[x");
         }
         pages_go_on({"/api/v1/tickets/TKT-00000003"}, "second");
       },
       "of table ticket_replies: its attachments holds [x, not JSON"},
      {"a load balancer's members",
       [&] {
         for (const char* name : {"lb-sound", "lb-spoilt"}) {
           core::RoutingGroup g;
           g.name = name;
           g.node_tags_json = "[]";
           ASSERT_TRUE(
               accepted([&](db::UnitOfWork& uow) { core::routing_groups().insert(uow, g); }));
           if (name == std::string("lb-spoilt"))
             spoil("routing_group", "node_tags_json", g.id, "x");
         }
         pages_go_on({"/api/routing/topology"}, "lb-sound");
         pages_go_on({"/api/routing/topology"}, "lb-spoilt");
       },
       "(lb-spoilt) of table routing_group: its node_tags_json holds x, not JSON"},
      {"the settings' tunnel_profiles as an object",
       [&] {
         user("dan");
         root().write("/root/settings.json",
                      R"({"api_keys": [{"key": "main-key", "is_active": true}],
                          "tunnel_profiles": {"id": 1, "name": "t"}})");
         pages_go_on({"/get_tunnel_profiles/main/0", "/get_download_options/dan",
                      "key:/api/v1/public/all_selectable_servers"},
                     "success");
       },
       "The settings' tunnel_profiles holds an object, not a list; it is read as an empty list"},
      {"a settings tunnel profile that is no profile",
       [&] {
         user("eve");
         root().write("/root/settings.json",
                      R"({"api_keys": [{"key": "main-key", "is_active": true}],
                          "tunnel_profiles": [5, {"id": 7, "name": "t7", "address": "h7"}]})");
         pages_go_on({"/get_tunnel_profiles/main/0"}, "t7");
         pages_go_on({"/get_download_options/eve"}, "success");
       },
       "The settings' tunnel_profiles holds an entry that is not an object, 5; it is passed over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.run();
    EXPECT_EQ(log_lines_with(c.named), 1u);
  }
}

TARVO_ON_BOTH_ENGINES(UnreadableRowsTest);

}  // namespace
}  // namespace unreadable_rows_pg
}  // namespace tarvo::app::testing
