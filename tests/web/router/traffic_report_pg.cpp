// The router traffic report on both engines over loopback: the two input errors, the Tehran day
// bounds in summer time of 2022, on the day its clocks went back for the last time and after,
// the current sample in a period that holds now, and the averages rounded with ties to even.
#include <gtest/gtest.h>

#include "routing_traffic_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::RouteReply;

const json kZeros = {{"total_dl", 0}, {"total_ul", 0}, {"avg_speed_dl", 0}, {"avg_speed_ul", 0}};

class RoutingTrafficReportTest : public testing::RoutingTrafficRouteTest {
 protected:
  json report(const std::string& query) {
    RouteReply reply = get("/api/routing/traffic/report" + query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json;
  }
};

TEST_P(RoutingTrafficReportTest, InputErrors) {
  const json both = {{"error", "Please choose both dates."}};
  const json invalid = {{"error", "Invalid date format."}};
  struct Case {
    const char* query;
    const json& reply;
  };
  const Case cases[] = {
      {"", both},
      {"?start=2024-01-01", both},
      {"?start=&end=2024-01-01", both},
      {"?start=2024-13-01", both},  // both are looked for before either is read
      {"?start=2024-13-01&end=2024-01-01", invalid},
      {"?start=2024-02-30&end=2024-03-01", invalid},
      {"?start=2024-01-01&end=2024-01-02%20", invalid},
      {"?start=2024/01/01&end=2024-01-02", invalid},
      {"?start=24-01-01&end=2024-01-02", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(report(c.query), c.reply);
  }
  // One-digit month and day; a start after the end is an empty period.
  EXPECT_EQ(report("?start=2024-1-5&end=2024-1-5"), kZeros);
  EXPECT_EQ(report("?start=2024-01-06&end=2024-01-05"), kZeros);
}

TEST_P(RoutingTrafficReportTest, DayBoundsOfTehranAcrossTheLastClockChange) {
  // 2022-06-01 at UTC+4:30 runs from 2022-05-31 19:30 UTC to 2022-06-01 19:29:59 UTC.
  const int64_t june = 1654025400;
  // 2022-09-21 had 25 hours: its 23:59:59.999999 is read at UTC+4:30, before the repeated hour.
  const int64_t sept = 1663702200;  // 2022-09-20 19:30 UTC
  // 2023-06-01 at UTC+3:30 starts at 2023-05-31 20:30 UTC.
  const int64_t after = 1685565000;
  history("inbound:1", {{june - 1, 1, 1, 900.0, 900.0},
                        {june, 100, 10, 1.0, 0.0},
                        {june + 86399, 700, 40, 0.5, 0.0},
                        {june + 86400, 9000, 900, 900.0, 900.0},
                        {sept, 1000, 100, 1.0, 1.0},
                        {sept + 86399, 1600, 130, 0.5, 2.0},
                        {sept + 86400, 9000, 900, 900.0, 900.0},
                        {after - 1, 5, 5, 900.0, 900.0},
                        {after, 200, 20, 0.0, 0.0},
                        {after + 86399, 350, 25, 0.5, 0.0}});
  EXPECT_EQ(
      report("?source=inbound:1&start=2022-06-01&end=2022-06-01"),
      json({{"total_dl", 600}, {"total_ul", 30}, {"avg_speed_dl", 0.8}, {"avg_speed_ul", 0.0}}));
  EXPECT_EQ(
      report("?source=inbound:1&start=2022-09-21&end=2022-09-21"),
      json({{"total_dl", 600}, {"total_ul", 30}, {"avg_speed_dl", 0.8}, {"avg_speed_ul", 1.5}}));
  EXPECT_EQ(
      report("?source=inbound:1&start=2023-06-01&end=2023-06-01"),
      json({{"total_dl", 150}, {"total_ul", 5}, {"avg_speed_dl", 0.2}, {"avg_speed_ul", 0.0}}));
  // A period of several days reads only the rows inside it; the counter fell in between.
  EXPECT_EQ(
      report("?source=inbound:1&start=2022-06-01&end=2023-06-01"),
      json(
          {{"total_dl", 250}, {"total_ul", 15}, {"avg_speed_dl", 300.4}, {"avg_speed_ul", 300.3}}));
  // One row in the period, another source's key, and "total" on rows of its own.
  EXPECT_EQ(report("?source=inbound:1&start=2022-06-02&end=2022-06-02"), kZeros);
  EXPECT_EQ(report("?source=inbound:2&start=2022-06-01&end=2022-06-01"), kZeros);
  EXPECT_EQ(report("?start=2022-06-01&end=2022-06-01"), kZeros);
  history("total", {{june, 10, 0}, {june + 60, 30, 0}});
  EXPECT_EQ(report("?start=2022-06-01&end=2022-06-01")["total_dl"], 20);
}

TEST_P(RoutingTrafficReportTest, APeriodThatHoldsNowEndsWithTheCurrentSample) {
  // Now is 2024-03-20 12:00:00.25 in Tehran.
  hold("inbound:1", 5000, 600, 3.0, 1.0);
  hold("inbound:2", 100, 10, 2.0, 0.5);
  EXPECT_EQ(report("?source=inbound:1&start=2024-03-20&end=2024-03-20"), kZeros);
  const int64_t morning = 1710880200 + 3600;  // 01:00 in Tehran
  history("inbound:1", {{morning, 1000, 100, 1.0, 2.0}, {morning + 300, 2000, 200, 0.5, 0.0}});
  EXPECT_EQ(
      report("?source=inbound:1&start=2024-03-19&end=2024-03-21"),
      json({{"total_dl", 4000}, {"total_ul", 500}, {"avg_speed_dl", 1.5}, {"avg_speed_ul", 1.0}}));
  // The live counter below the first row's: at least 0.
  hold("inbound:1", 10, 10, 0.0, 0.0);
  EXPECT_EQ(report("?source=inbound:1&start=2024-03-20&end=2024-03-20")["total_dl"], 0);
  // "total": the sums over every source held now, after the rows stored under "total".
  history("total", {{morning, 0, 0, 0.0, 0.0}});
  EXPECT_EQ(
      report("?start=2024-03-20&end=2024-03-20"),
      json({{"total_dl", 110}, {"total_ul", 20}, {"avg_speed_dl", 1.0}, {"avg_speed_ul", 0.2}}));
}

}  // namespace

TARVO_ON_BOTH_ENGINES(RoutingTrafficReportTest);

}  // namespace tarvo::app
