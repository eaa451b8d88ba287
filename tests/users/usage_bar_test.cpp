// The traffic bar of a user record: the percent, rounded half to even, and the colour
// interpolated between the ok, warn and bad stops in both appearances.
#include "users/usage_bar.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarvo::users {
namespace {

using pyjson::Json;

constexpr double GB = 1073741824.0;

Json bar(bool unlimited, int pct, const char* color, const char* light) {
  return {{"unlimited", unlimited}, {"pct", pct}, {"color", color}, {"color_light", light}};
}

TEST(UsageBar, PercentAndColourOfEachCase) {
  const Json unlimited = bar(true, 100, "74,222,128", "22,163,74");
  struct Case {
    Json record;
    Json expected;
  };
  const Case cases[] = {
      {{{"data_limit", nullptr}, {"total_traffic", 5 * GB}}, unlimited},
      {{{"data_limit", 0}, {"total_traffic", 5 * GB}}, unlimited},
      {{{"data_limit", ""}}, unlimited},
      {Json::object(), unlimited},
      // A negative limit is not above 0: 0 percent, but not unlimited.
      {{{"data_limit", -5}, {"data_limit_unit", "GB"}, {"total_traffic", GB}},
       bar(false, 0, "74,222,128", "22,163,74")},
      // Over the limit: the bad stop.
      {{{"data_limit", 1}, {"data_limit_unit", "GB"}, {"total_traffic", 3 * GB}},
       bar(false, 100, "248,113,113", "220,38,38")},
      // 12.5 % -> 12 and 37.5 % -> 38 (half to even).
      {{{"data_limit", 12}, {"data_limit_unit", "GB"}, {"total_traffic", 1.5 * GB}},
       bar(false, 12, "116,215,106", "73,145,59")},
      {{{"data_limit", 12}, {"data_limit_unit", "GB"}, {"total_traffic", 4.5 * GB}},
       bar(false, 38, "209,198,58", "183,106,27")},
      // 50 MB of 100 MB: exactly the warn stop.
      {{{"data_limit", 100}, {"data_limit_unit", "MB"}, {"total_traffic", 50 * 1048576}},
       bar(false, 50, "251,191,36", "234,88,12")},
      // "mb" counts as gigabytes: 50 MB of 100 GB.
      {{{"data_limit", 100}, {"data_limit_unit", "mb"}, {"total_traffic", 50 * 1048576}},
       bar(false, 0, "74,222,128", "22,163,74")},
      // Missing traffic is 0 bytes; a limit given as text is read as a number.
      {{{"data_limit", "10"}, {"data_limit_unit", "GB"}}, bar(false, 0, "74,222,128", "22,163,74")},
      {{{"data_limit", 10}, {"data_limit_unit", "GB"}, {"total_traffic", nullptr}},
       bar(false, 0, "74,222,128", "22,163,74")},
      // 5 MB of 10 GB: 0 %.
      {{{"data_limit", 10}, {"total_traffic", 5 * 1048576}},
       bar(false, 0, "74,222,128", "22,163,74")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_usage_bar_info(c.record), c.expected) << c.record.dump();
  }
}

TEST(UsageBar, ColourStopsAtTheSampledPercents) {
  struct Sample {
    int pct;
    const char* color;
    const char* light;
  };
  const Sample samples[] = {
      {0, "74,222,128", "22,163,74"},    {12, "116,215,106", "73,145,59"},
      {25, "162,206,82", "128,126,43"},  {50, "251,191,36", "234,88,12"},
      {51, "251,189,38", "234,87,13"},   {75, "250,152,74", "227,63,25"},
      {100, "248,113,113", "220,38,38"},
  };
  for (const Sample& s : samples) {
    // pct of a 100 MB limit is that many MB.
    Json record = {
        {"data_limit", 100}, {"data_limit_unit", "MB"}, {"total_traffic", s.pct * 1048576}};
    EXPECT_EQ(get_usage_bar_info(record), bar(false, s.pct, s.color, s.light)) << s.pct;
  }
}

TEST(UsageBar, TextThatIsNoNumberEndsTheCall) {
  EXPECT_THROW(get_usage_bar_info({{"data_limit", "ten"}}), std::invalid_argument);
  EXPECT_THROW(get_usage_bar_info({{"data_limit", 10}, {"total_traffic", "lots"}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace tarvo::users
