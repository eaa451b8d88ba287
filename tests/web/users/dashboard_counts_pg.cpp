// The counts form of the dashboard figures (GET /get_dashboard_stats?counts=1) on both engines,
// through the real HTTP server on loopback: for users in every state and every viewer it is the
// full reply without its user entries, byte for byte; on SQLite also over stored values in the
// other forms a database may hold.
#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <chrono>
#include <thread>

#include "core/model/servers.hpp"
#include "support/user_route_fixture.hpp"
#include "web/users/dashboard_counts.hpp"

namespace tarvo::app {
namespace {

using testing::RouteReply;

constexpr int64_t kGB = 1073741824;
constexpr int64_t kMB = 1048576;

class DashboardCountsTest : public testing::UserRouteTest {
 protected:
  static timeutil::DateTime at(double seconds_from_now) {
    return timeutil::add_seconds(timeutil::now_local(), seconds_from_now);
  }
  void node(const std::string& name, const std::string& status) {
    core::Node row;
    row.name = name;
    row.ip_address = "127.0.181." + std::to_string(engine() == db::Engine::sqlite ? 1 : 101);
    row.status = status;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
  }
  // Users of `owner` in each state, named with `prefix`; some of them online.
  void users_in_every_state(std::optional<int64_t> owner, const std::string& prefix) {
    auto add = [&](const std::string& name, const std::function<void(core::User&)>& edit) {
      user(prefix + name, owner, edit);
    };
    add("expnow", [](core::User& u) { u.expiry_date = at(0); });
    add("exppast", [](core::User& u) { u.expiry_date = at(-86400 * 3); });
    add("expsoon", [](core::User& u) { u.expiry_date = at(0.000001); });
    add("heldnow", [](core::User& u) { u.disabled_until = at(0); });
    add("heldsoon", [](core::User& u) { u.disabled_until = at(1); });
    add("heldpast", [](core::User& u) { u.disabled_until = at(-1); });
    add("gbreached", [](core::User& u) {
      u.data_limit = 1;
      u.download_bytes = kGB - 10;
      u.upload_bytes = 10;
    });
    add("gbbelow", [](core::User& u) {
      u.data_limit = 1;
      u.download_bytes = kGB - 1;
    });
    add("mbreached", [](core::User& u) {
      u.data_limit = 500;
      u.data_limit_unit = "MB";
      u.upload_bytes = 500 * kMB;
    });
    add("mbbelow", [](core::User& u) {
      u.data_limit = 500;
      u.data_limit_unit = "MB";
      u.upload_bytes = 500 * kMB - 1;
    });
    // 0.01 GB is 10737418.24 bytes.
    add("centsreached", [](core::User& u) {
      u.data_limit = 0.01;
      u.download_bytes = 10737419;
    });
    add("centsbelow", [](core::User& u) {
      u.data_limit = 0.01;
      u.download_bytes = 10737418;
    });
    add("otherunit", [](core::User& u) {
      u.data_limit = 1;
      u.data_limit_unit = "TB";
      u.download_bytes = kGB;
    });
    add("zerolimit", [](core::User& u) {
      u.data_limit = 0;
      u.download_bytes = 100 * kGB;
    });
    add("negativelimit", [](core::User& u) { u.data_limit = -2; });
    add("nocounters", [](core::User& u) {
      u.download_bytes = std::nullopt;
      u.upload_bytes = std::nullopt;
    });
    add("everything", [](core::User& u) {
      u.expiry_date = at(-5);
      u.disabled_until = at(60);
      u.data_limit = 1;
      u.download_bytes = 3 * kGB;
    });
    add("online", [](core::User& u) { u.download_bytes = 7; });
    add("onlineexpired", [](core::User& u) { u.expiry_date = at(-1); });
    add("zeroconnections", [](core::User& u) { u.upload_bytes = 9; });
    users::set_user_live_status(prefix + "online", {2, 0});
    users::set_user_live_status(prefix + "onlineexpired", {1, 0});
    users::set_user_live_status(prefix + "zeroconnections", {0, 0});
  }
  // The counts reply is the full one without "users", in the same words; a failure is the
  // full reply's failure.
  void expect_counts_match(const std::string& query, const pyjson::Json& session) {
    const std::string sep = query.empty() ? "?" : "&";
    RouteReply full = call("GET", "/get_dashboard_stats" + query, session);
    RouteReply counts = call("GET", "/get_dashboard_stats" + query + sep + "counts=1", session);
    ASSERT_EQ(counts.status, full.status) << query << " " << session.dump();
    if (full.status != 200) {
      EXPECT_EQ(counts.body, full.body);
      return;
    }
    pyjson::Json expected = full.in_order();
    expected.erase("users");
    EXPECT_EQ(counts.body, expected.dump() + "\n") << query << " " << session.dump();
  }
};

TEST_P(DashboardCountsTest, CountsAreTheFullFiguresWithoutTheEntries) {
  int64_t shop = sub_admin("shop");
  int64_t other = sub_admin("other");
  users_in_every_state(std::nullopt, "");
  users_in_every_state(shop, "s");
  user("o1", other, [](core::User& u) { u.expiry_date = at(-1); });
  // A row without a name counts in the total only, even with live connections.
  user("", std::nullopt, [](core::User& u) {
    u.expiry_date = at(-1);
    u.download_bytes = 1000;
  });
  users::set_user_live_status("", {3, 0});
  users::set_user_live_status("o1", {1, 0});
  users::set_user_live_status("ghost", {4, 0});
  node("a", "online");
  node("b", "offline");

  RouteReply main = call("GET", "/get_dashboard_stats?counts=1", admin());
  ASSERT_EQ(main.status, 200);
  EXPECT_EQ(main.json["totalUsersCount"], 21);
  EXPECT_EQ(main.json["onlineUsersCount"], 2);
  EXPECT_EQ(main.json["expiredUsersCount"], 4);
  // expired 4, held 2, limit reached 6 (one of them also expired and held).
  EXPECT_EQ(main.json["disabledUsersCount"], 10);
  EXPECT_EQ(main.json["activeNodesCount"], 1);
  EXPECT_FALSE(main.json.contains("users"));

  struct Case {
    std::string query;
    pyjson::Json session;
  };
  for (const Case& c : std::vector<Case>{
           {"", admin()},
           {"?admin_id=" + std::to_string(shop), admin()},
           {"?admin_id=" + std::to_string(other), admin()},
           {"?admin_id=99", admin()},
           {"?admin_id=abc", admin()},
           {"", seller(shop)},
           {"?admin_id=" + std::to_string(other), seller(shop)},
           {"", seller(other)},
       }) {
    expect_counts_match(c.query, c.session);
  }
  // The guard is the full reply's.
  RouteReply anonymous = call("GET", "/get_dashboard_stats?counts=1", nullptr);
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_EQ(anonymous.location, "/login");
}

TEST_P(DashboardCountsTest, StoredValuesInOtherFormsCountAsTheFullFiguresCountThem) {
  if (engine() != db::Engine::sqlite) GTEST_SKIP() << "PostgreSQL's columns hold one form";
  struct Case {
    std::string name;
    std::string column;
    std::string value;  // an SQL literal
  };
  const std::vector<Case> cases = {
      {"dateonlypast", "expiry_date", "'2000-01-01'"},
      {"dateonlyfuture", "expiry_date", "'2999-01-01'"},
      {"letterT", "expiry_date", "'2000-01-01T10:00:00'"},
      {"letterTfuture", "expiry_date", "'2999-01-01T10:00:00'"},
      {"shortfraction", "expiry_date", "'2000-01-01 00:00:00.5'"},
      {"minutes", "disabled_until", "'2999-12-31 10:00'"},
      {"offset", "disabled_until", "'2999-12-31 10:00:00+03:30'"},
      {"tinylimit", "data_limit", "0.004"},
      {"hugelimit", "data_limit", "1e300"},
      {"realcounter", "download_bytes", "2147483648.5"},
      {"textunit", "data_limit_unit", "X'4D42'"},
      // Not a date-time: the row is left out of the full reply (and named in the log once).
      {"nodaythere", "expiry_date", "'2001-02-29 00:00:00.000000'"},
      {"nomonth", "disabled_until", "'2001-13-01 00:00:00.000000'"},
  };
  user("plain", std::nullopt, [](core::User& u) { u.expiry_date = at(-1); });
  users::set_user_live_status("letterT", {1, 0});
  users::set_user_live_status("plain", {1, 0});
  for (const Case& c : cases) {
    user(c.name, std::nullopt, [](core::User& u) {
      u.data_limit = 1;
      u.download_bytes = 536870912;
    });
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(uow, "UPDATE \"user\" SET " + c.column + " = " + c.value + " WHERE username = :u",
                  {{"u", c.name}});
    }));
    SCOPED_TRACE(c.name);
    expect_counts_match("", admin());
    EXPECT_EQ(call("GET", "/get_dashboard_stats", admin()).status, 200);
    if (c.name.starts_with("no")) {
      ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
        db::execute(uow, "DELETE FROM \"user\" WHERE username = :u", {{"u", c.name}});
      }));
    }
  }
}

TEST_P(DashboardCountsTest, KeptCountsFollowWritesLiveStatusesAndTheClock) {
  auto counts = [&] {
    RouteReply reply = call("GET", "/get_dashboard_stats?counts=1", admin());
    EXPECT_EQ(reply.status, 200);
    expect_counts_match("", admin());
    return reply.json;
  };
  user("a", std::nullopt, [](core::User& u) { u.expiry_date = at(10); });
  user("b", std::nullopt, [](core::User& u) { u.disabled_until = at(20); });
  EXPECT_EQ(counts()["expiredUsersCount"], 0);
  EXPECT_EQ(counts()["disabledUsersCount"], 1);
  timeutil::advance(10);  // a's expiry: now expired
  EXPECT_EQ(counts()["expiredUsersCount"], 1);
  EXPECT_EQ(counts()["disabledUsersCount"], 2);
  timeutil::advance(10);  // b's hold ends
  EXPECT_EQ(counts()["disabledUsersCount"], 1);
  users::set_user_live_status("b", {1, 0});
  EXPECT_EQ(counts()["onlineUsersCount"], 1);
  users::set_user_live_status("b", {2, 0});
  EXPECT_EQ(counts()["onlineUsersCount"], 1);
  users::erase_user_live_status("b");
  EXPECT_EQ(counts()["onlineUsersCount"], 0);
  user("c", std::nullopt, [](core::User& u) { u.download_bytes = 5; });
  EXPECT_EQ(counts()["totalUsersCount"], 3);
  EXPECT_EQ(counts()["totalDownload"], 5);
  // A write no unit of work of the panel counted (another process's): on SQLite it changed the
  // database's files, on PostgreSQL the server logged its row; either way it is seen at once.
  const std::uint64_t commits = database().commits();
  {
    db::UnitOfWork uow(database());
    uow.raw() << "UPDATE \"user\" SET download_bytes = 7 WHERE username = 'c'";
  }
  ASSERT_EQ(database().commits(), commits);
  EXPECT_EQ(counts()["totalDownload"], 7);
}

TEST_P(DashboardCountsTest, KeptCountsFollowRowsLeavingTheSetRenamesAndOtherProcesses) {
  const int64_t shop = sub_admin("shop");
  auto counts = [&](const std::string& query = "") {
    RouteReply reply =
        call("GET", "/get_dashboard_stats?counts=1" + std::string(query.empty() ? "" : "&") + query,
             admin());
    EXPECT_EQ(reply.status, 200);
    expect_counts_match(query.empty() ? "" : "?" + query, admin());
    return reply.json;
  };
  auto write = [&](const std::string& sql) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { db::execute(uow, sql); }));
  };
  for (const char* name : {"a", "b", "c", "d"}) user(name);
  users::set_user_live_status("a", {1, 0});
  EXPECT_EQ(counts()["totalUsersCount"], 4);
  EXPECT_EQ(counts("admin_id=" + std::to_string(shop))["totalUsersCount"], 0);
  // Moved to a reseller: out of one set, into the other.
  write("UPDATE \"user\" SET sub_admin_id = " + std::to_string(shop) + " WHERE username = 'b'");
  EXPECT_EQ(counts()["totalUsersCount"], 3);
  EXPECT_EQ(counts("admin_id=" + std::to_string(shop))["totalUsersCount"], 1);
  // Renamed away from and onto the name that is online.
  write("UPDATE \"user\" SET username = 'a2' WHERE username = 'a'");
  EXPECT_EQ(counts()["onlineUsersCount"], 0);
  write("UPDATE \"user\" SET username = 'a' WHERE username = 'c'");
  EXPECT_EQ(counts()["onlineUsersCount"], 1);
  write("DELETE FROM \"user\" WHERE username = 'd'");
  EXPECT_EQ(counts()["totalUsersCount"], 2);
  // Every row at once.
  write("UPDATE \"user\" SET download_bytes = 3, expiry_date = NULL");
  EXPECT_EQ(counts()["totalDownload"], 6);
  if (engine() == db::Engine::postgres) {
    // Emptied at once: read afresh.
    write("TRUNCATE \"user\" CASCADE");
    EXPECT_EQ(counts()["totalUsersCount"], 0);
    user("e");
    EXPECT_EQ(counts()["totalUsersCount"], 1);
    return;
  }
  // Another process's write, on a connection of its own: the files' times move on with the
  // kernel's clock tick, so it lands a little after the panel's last write.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    soci::session outside(soci::sqlite3, "db=\"" + database().options().sqlite_path + "\"");
    outside << "UPDATE \"user\" SET download_bytes = 10 WHERE username = 'a'";
  }
  EXPECT_EQ(counts()["totalDownload"], 13);
}

TARVO_ON_BOTH_ENGINES(DashboardCountsTest);

}  // namespace
}  // namespace tarvo::app
