// The main admin's pages of the sub-admin action log and the user change log, and the
// sub-admins' traffic reports, on both engines over loopback: filters, day bounds, pages and
// the scope of a sub-admin.
#include <gtest/gtest.h>

#include <string>

#include "core/model/audit.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using testing::RouteReply;

// The helpers write audit and usage rows straight into the tables with chosen times, and the tests
// then read them back through the HTTP routes. The expected pages and sums therefore rest on the
// dates given here and not on the clock. Rows are written as the tests need them, so the order of
// calls within a test decides what each later request can find.
class AuditReportsTest : public testing::UserRouteTest {
 protected:
  // The details default to "d", so a row with a null detail has to pass std::nullopt itself. The
  // time must be a text that parse_db_text accepts, because its result is unwrapped at once.
  void action(const std::string& name, const std::string& type, const std::string& at,
              std::optional<std::string> details = "d") {
    core::SubAdminLog row;
    row.sub_admin_username = name;
    row.action_type = type;
    row.details = std::move(details);
    row.created_at = timeutil::parse_db_text(at).value();
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::sub_admin_logs().insert(uow, row); }));
  }
  // An empty owner makes the row one of the main admin's own users, which is what the filter value
  // "main" selects further down.
  void change(const std::string& name, std::optional<int64_t> owner, const std::string& at,
              const std::string& type = "EDIT") {
    core::UserLog row;
    row.username = name;
    row.sub_admin_id = owner;
    row.action_type = type;
    row.performed_by = "admin";
    row.created_at = timeutil::parse_db_text(at).value();
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::user_logs().insert(uow, row); }));
  }
  // The day is parsed into a date value before it is bound, so both engines receive a date and not
  // a text. It must be written as year-month-day.
  void usage(int64_t owner, const std::string& day, int64_t down, int64_t up) {
    const std::string d = day;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(uow,
                  "INSERT INTO sub_admin_daily_usage (sub_admin_id, usage_date, download_bytes, "
                  "upload_bytes) VALUES (:s, :d, :down, :up)",
                  {{"s", owner},
                   {"d", timeutil::strptime(d, "%Y-%m-%d").value().date()},
                   {"down", down},
                   {"up", up}});
    }));
  }
  // The status is left unchecked here, since several callers expect a refusal and look at its
  // message.
  RouteReply json_post(const std::string& path, const Json& body) {
    return send("POST", path, UserRouteTest::admin(), body.dump(), "application/json");
  }
  // Use this only where a 200 is expected. Refusals go through send directly, as the status check
  // here would fail the test.
  json get(const std::string& path, const Json& session = UserRouteTest::admin()) {
    RouteReply reply = send("GET", path, session);
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    return reply.json;
  }
};

TEST_P(AuditReportsTest, TheSubAdminLogPagesFiltersAndBoundsItsDays) {
  EXPECT_EQ(
      get("/api/v1/sub-admins/logs"),
      json({{"success", true}, {"logs", json::array()}, {"total_pages", 0}, {"current_page", 1}}));
  // The 25 rows differ only in their seconds, 00 to 24, padded to two digits so that the text
  // stays a valid time. With ten rows a page they fill 10 + 10 + 5.
  for (int i = 0; i < 25; ++i) {
    action("shop", "UPDATE",
           "2024-04-10 08:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000000");
  }
  // These three rows surround the end of 1 May. The end bound lies at 23:59:59 exactly, so the
  // first row is inside a search for that day, while the half second after it and the next
  // midnight are outside.
  action("shop", "CREATE", "2024-05-01 23:59:59.000000", std::nullopt);
  action("shop", "CREATE", "2024-05-01 23:59:59.500000");
  action("other", "UPDATE", "2024-05-02 00:00:00.000000");
  // Rows come newest first, so the last entry of the last page is the oldest one, written at
  // second 00.
  json page3 = get("/api/v1/sub-admins/logs?username=shop&action_type=UPDATE&page=3");
  EXPECT_EQ(page3["total_pages"], 3);
  EXPECT_EQ(page3["logs"].size(), 5u);
  EXPECT_EQ(page3["logs"][4]["timestamp"], "2024-04-10T08:00:00");
  // A page past the end is echoed as asked and not pulled back to page 3.
  EXPECT_EQ(get("/api/v1/sub-admins/logs?username=shop&action_type=UPDATE&page=4")["current_page"],
            4);
  // Numbers below the first page are raised to 1, unlike text, which is refused below.
  EXPECT_EQ(get("/api/v1/sub-admins/logs?page=-3")["current_page"], 1);
  RouteReply letters = send("GET", "/api/v1/sub-admins/logs?page=abc", UserRouteTest::admin());
  EXPECT_EQ(letters.status, 400);  // the client's error, named
  EXPECT_EQ(letters.json, json({{"success", false}, {"message", "page must be a whole number"}}));
  // Logged as the client's refusal, one line, not as a fault of the server.
  EXPECT_NE(panel_log().find("Refused /api/v1/sub-admins/logs [GET] with 400: page must be a "
                             "whole number"),
            std::string::npos)
      << panel_log();
  EXPECT_EQ(panel_log().find("Exception on"), std::string::npos) << panel_log();
  // The action type is compared with its case, so "update" finds none of the UPDATE rows.
  EXPECT_EQ(get("/api/v1/sub-admins/logs?action_type=update")["total_pages"], 0);
  json day = get("/api/v1/sub-admins/logs?start_date=2024-05-01&end_date=2024-05-01");
  ASSERT_EQ(day["logs"].size(), 1u);
  // The id is given by the database, so it is compared with itself and the other fields carry the
  // check. A missing detail must appear as null and not be left out.
  EXPECT_EQ(day["logs"][0], json({{"id", day["logs"][0]["id"]},
                                  {"username", "shop"},
                                  {"action", "CREATE"},
                                  {"details", nullptr},
                                  {"timestamp", "2024-05-01T23:59:59"}}));
  // A bound that is no day is dropped.
  EXPECT_EQ(get("/api/v1/sub-admins/logs?start_date=2024-13-01&end_date=2024-05-01")["total_pages"],
            3);
}

TEST_P(AuditReportsTest, TheUserLogKeepsEachCallerInItsScope) {
  const int64_t shop = sub_admin("shop");
  const int64_t other = sub_admin("aaa");
  change("test", std::nullopt, "2024-05-01 10:00:00.000000");
  change("Test1", shop, "2024-05-01 11:00:00.000000");
  // The quarter second is there to show that the reply cuts the time to whole seconds.
  change("mytest", other, "2024-05-02 12:00:00.250000", "DELETE");
  change("axb", shop, "2024-05-03 12:00:00.000000");
  json all = get("/api/v1/users/logs");
  EXPECT_EQ(all["logs"].size(), 4u);
  EXPECT_EQ(all["logs"][0]["username"], "axb");
  EXPECT_EQ(all["logs"][1]["timestamp"], "2024-05-02T12:00:00Z");
  EXPECT_EQ(all["logs"][1]["performed_by"], "admin");
  // The entry for the main admin's users leads the list and the sub-admins follow by name: "aaa"
  // stands before "shop" although it was created later.
  EXPECT_EQ(all["sub_admins"], json({{{"id", "main"}, {"username", "Main Admin Users"}},
                                     {{"id", other}, {"username", "aaa"}},
                                     {{"id", shop}, {"username", "shop"}}}));
  EXPECT_EQ(get("/api/v1/users/logs?sub_admin_filter=main")["logs"].size(), 1u);
  // Only the lower-case word "main" is special. "Main" is neither that word nor an id, so the
  // filter is ignored and all four rows return.
  EXPECT_EQ(get("/api/v1/users/logs?sub_admin_filter=Main")["logs"].size(), 4u);
  EXPECT_EQ(get("/api/v1/users/logs?sub_admin_filter=" + std::to_string(shop))["logs"].size(), 2u);
  // The name filter looks for a part of the name without regard to case: test, Test1 and mytest
  // match.
  EXPECT_EQ(get("/api/v1/users/logs?username=TEST")["logs"].size(), 3u);
  // The underscore acts as a wildcard for one character, so "a_b" finds "axb".
  EXPECT_EQ(get("/api/v1/users/logs?username=a_b")["logs"].size(), 1u);
  EXPECT_EQ(
      get("/api/v1/users/logs?action_type=DELETE&start_date=2024-05-02&end_date=2024-05-02")["logs"]
          .size(),
      1u);
  // A date in another notation is dropped as a bound, which leaves the list unfiltered.
  EXPECT_EQ(get("/api/v1/users/logs?start_date=02/05/2024")["logs"].size(), 4u);
  RouteReply blank = send("GET", "/api/v1/users/logs?page=", UserRouteTest::admin());
  EXPECT_EQ(blank.status, 400);  // the client's error, named
  EXPECT_EQ(blank.json, json({{"success", false}, {"message", "page must be a whole number"}}));
  // A sub-admin's own scope overrides the filter: asking for "main" still yields the two rows
  // owned by shop, and the list of sub-admins stays empty.
  json mine = get("/api/v1/users/logs?sub_admin_filter=main", seller(shop));
  EXPECT_EQ(mine["logs"].size(), 2u);
  EXPECT_EQ(mine["sub_admins"], json::array());
  json none = get("/api/v1/users/logs?page=5&action_type=NONE");
  EXPECT_EQ(none["total_pages"], 0);
  EXPECT_EQ(none["current_page"], 5);
}

TEST_P(AuditReportsTest, TheUsageReportsSumTheDaysOfTheirRange) {
  EXPECT_EQ(get("/api/v1/sub-admins/usage_report"), json({{"success", true},
                                                          {"rows", json::array()},
                                                          {"total_download", 0},
                                                          {"total_upload", 0}}));
  const int64_t a = sub_admin("a");
  const int64_t b = sub_admin("b");
  // This one has no counters at all and must still get a row of zeros in the report.
  sub_admin("idle");
  // The figures let a and b tie: 150 + 15 and 160 + 5 both make 165. The April row of b counts
  // only when the range has no lower bound.
  usage(a, "2024-05-01", 100, 10);
  usage(a, "2024-05-03", 50, 5);
  usage(b, "2024-05-01", 160, 5);
  usage(b, "2024-04-01", 1000, 0);
  // Counters of a sub-admin that is gone (PostgreSQL's foreign key keeps them out).
  if (!database().is_postgres()) usage(a + b + 100, "2024-05-01", 7, 7);
  json report = get("/api/v1/sub-admins/usage_report?start_date=2024-05-01&end_date=2024-05-31");
  EXPECT_EQ(
      report["rows"],
      json(
          {{{"username", "a"}, {"download_bytes", 150}, {"upload_bytes", 15}, {"total_bytes", 165}},
           {{"username", "b"}, {"download_bytes", 160}, {"upload_bytes", 5}, {"total_bytes", 165}},
           {{"username", "idle"},
            {"download_bytes", 0},
            {"upload_bytes", 0},
            {"total_bytes", 0}}}));
  // 150 + 160 = 310. The 7 bytes of the unknown owner must not slip into the total on the engine
  // that stores them.
  EXPECT_EQ(report["total_download"], 310);
  // 30 February is no day, so the lower bound falls away and the April counters join in: 310 +
  // 1000 = 1310.
  EXPECT_EQ(get("/api/v1/sub-admins/usage_report?start_date=2024-02-30")["total_download"], 1310);
  // A range that ends before it starts is accepted and sums to nothing.
  EXPECT_EQ(get("/api/v1/sub-admins/usage_report?start_date=2024-06-01&end_date=2024-05-01")
                ["total_download"],
            0);

  auto detailed = [&](const Json& body) {
    return json_post("/api/v1/sub-admins/usage_report_detailed", body);
  };
  // The unknown name is left out as long as another one matches. The start that is no date does
  // not limit the range, yet the reply repeats it as it was sent.
  RouteReply chosen =
      detailed({{"usernames", {"a", "ghost"}}, {"start_date", "word"}, {"end_date", "2024-05-31"}});
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.json["start_date"], "word");
  EXPECT_EQ(chosen.json["rows"].size(), 1u);
  // Only days with counters are listed, so 2 May has no entry of zeros between the two.
  EXPECT_EQ(chosen.json["daily"], json({{{"date", "2024-05-01"},
                                         {"download_bytes", 100},
                                         {"upload_bytes", 10},
                                         {"total_bytes", 110}},
                                        {{"date", "2024-05-03"},
                                         {"download_bytes", 50},
                                         {"upload_bytes", 5},
                                         {"total_bytes", 55}}}));
  EXPECT_EQ(chosen.json["total_bytes"], 165);
  // Names that match nobody give a 404, while an absent or empty list counts as no selection and
  // gives a 400.
  EXPECT_EQ(detailed({{"usernames", {"ghost"}}}).status, 404);
  EXPECT_EQ(detailed({{"usernames", {"ghost"}}}).json["message"], "No matching resellers found.");
  EXPECT_EQ(detailed(json::object()).json["message"], "No resellers selected.");
  EXPECT_EQ(detailed({{"usernames", json::array()}}).status, 400);
  RouteReply text = detailed({{"usernames", "a"}});
  EXPECT_EQ(text.status, 400);  // the client's error, named
  EXPECT_EQ(text.json,
            json({{"success", false}, {"message", "usernames must be a list of user names"}}));
}

// GoogleTest runs TEST_P cases only for a suite that has been instantiated, so each parameterized
// fixture needs such a line.
TARVO_ON_BOTH_ENGINES(AuditReportsTest);

}  // namespace
}  // namespace tarvo::app
