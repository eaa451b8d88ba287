// Byte display and JSON list reading, with python3 as the reference of the two-decimal rounding.
#include "users/display_filters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/pytext.hpp"
#include "support/tools.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

TEST(FormatBytes, TheListedValues) {
  const std::pair<Json, const char*> cases[] = {
      {nullptr, "0 B"},
      {0, "0 B"},
      {0.0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1023.9, "1023 B"},
      {1024, "1 KB"},
      {1152, "1.12 KB"},  // 1.125: the tie goes to even
      {1536, "1.5 KB"},
      {1048575, "1024 KB"},
      {1048576, "1 MB"},
      {10737418240, "10 GB"},
      {1073741823999, "1000 GB"},
      {1073741824000, "0.98 TB"},
      {1099511627776, "1 TB"},
      {1125899906842624, "1024 TB"},
      {-5000, "-5000 B"},
      {-0.5, "0 B"},
      {true, "1 B"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_bytes(value), expected) << value.dump();
  }
  EXPECT_EQ(format_bytes(-1e30), "-1000000000000000019884624838656 B");
  EXPECT_EQ(format_bytes(std::numeric_limits<double>::infinity()), "inf TB");
}

TEST(FormatBytes, RefusesTextAndNumbersWithoutWholeBytes) {
  EXPECT_THROW(format_bytes(Json("1024")), std::invalid_argument);
  EXPECT_THROW(format_bytes(Json::array()), std::invalid_argument);
  EXPECT_THROW(format_bytes(std::nan("")), std::invalid_argument);
  EXPECT_THROW(format_bytes(-std::numeric_limits<double>::infinity()), std::invalid_argument);
}

TEST(FormatBytes, RoundsAsPythonDoes) {
  // The Part's algorithm in Python, fed each value as the text of an int or a float.
  constexpr std::string_view kScript = R"(
def trim(t):
    return t.rstrip('0').rstrip('.') if '.' in t else t
def fb(v):
    if v is None or v == 0:
        return '0 B'
    if v >= 1073741824000:
        return trim(f'{v / 1099511627776:.2f}') + ' TB'
    x = float(v); i = 0
    while x >= 1024 and i < 3:
        x /= 1024; i += 1
    if i == 0:
        return f'{int(x)} B'
    return trim(f'{x:.2f}') + ' ' + ['B', 'KB', 'MB', 'GB'][i]
for line in sys.stdin:
    t = U(line.strip()).decode()
    print(H(fb(float(t) if ('.' in t or 'e' in t or 'n' in t) else int(t))))
)";
  std::vector<Json> values;
  for (int64_t unit : {int64_t{1}, int64_t{1024}, int64_t{1048576}, int64_t{1073741824}}) {
    for (int64_t k : {1, 2, 3, 5, 7, 10, 99, 100, 333, 512, 999, 1000, 1023}) {
      values.push_back(k * unit);
      values.push_back(k * unit + unit / 200);  // near the .005 ties
      values.push_back(k * unit + unit / 8);
      values.push_back(k * unit - 1);
    }
  }
  for (double v : {1.005 * 1024, 2.675 * 1048576, 0.125 * 1073741824.0 + 1, 1536.5, 1e3, 1e12,
                   1073741823999.9, 1073741824000.5, 5e15, 123456789012.0, -2048.0, -1e9}) {
    values.push_back(v);
  }
  for (int64_t v : {int64_t{9007199254740993}, int64_t{9223372036854775807}, int64_t{-1},
                    int64_t{1099511627776 * 3 / 2}, int64_t{1073741824000 * 7 / 5}}) {
    values.push_back(v);
  }
  std::vector<std::string> lines;
  for (const Json& v : values) lines.push_back(testing::hex(pytext::str(v)));
  auto expected = testing::run_python(kScript, lines);
  if (!expected) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(expected->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(format_bytes(values[i]), testing::unhex((*expected)[i])) << pytext::str(values[i]);
  }
}

TEST(FormatBytes, TrimsTrailingZeros) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.50", "1.5"}, {"2.00", "2"}, {"10.10", "10.1"}, {"100", "100"}, {"0.00", "0"}, {"", ""}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(trim_trailing_zeros(text), expected);
}

TEST(TrafficFigures, UsedAndLimitInTheLimitsUnit) {
  constexpr double GB = 1073741824.0;
  constexpr double MB = 1048576.0;
  struct Case {
    Json used, limit, unit;
    const char *shown_used, *shown_limit;
  };
  const Case cases[] = {
      {6 * GB, 5.0, "GB", "6 GB", "5 GB"},
      {1.5 * GB, 0.5, "GB", "1.5 GB", "0.5 GB"},
      {6 * GB, 500.0, "MB", "6144 MB", "500 MB"},
      {1.5 * 1024, 10.0, "GB", "< 0.01 GB", "10 GB"},  // used, if only a little
      {0, 10.0, "GB", "0 GB", "10 GB"},
      {3 * MB, 1.25, "mb", "< 0.01 GB", "1.25 GB"},  // any unit but "MB" counts in gigabytes
      {3 * MB, 2.0, nullptr, "< 0.01 GB", "2 GB"},
      {1.5 * 1024, nullptr, "GB", "1.5 KB", "Unlimited"},
      {6 * GB, 0.0, "MB", "6 GB", "Unlimited"},
      {6 * GB, -5.0, "GB", "6 GB", "Unlimited"},
      {nullptr, nullptr, nullptr, "0 B", "Unlimited"},
  };
  for (const Case& c : cases) {
    const TrafficFigures shown = traffic_figures(c.used, c.limit, c.unit);
    EXPECT_EQ(shown.used, c.shown_used) << c.used << " of " << c.limit << " " << c.unit;
    EXPECT_EQ(shown.limit, c.shown_limit) << c.used << " of " << c.limit << " " << c.unit;
    EXPECT_EQ(shown.unit,
              shown.limit == "Unlimited" ? "" : shown.limit.substr(shown.limit.size() - 2));
  }
}

TEST(FromJsonFilter, OnlyAListTextGivesItsList) {
  const std::pair<Json, Json> cases[] = {
      {"", Json::array()},
      {nullptr, Json::array()},
      {R"(["wg2", 7, {"a": null}])", Json::parse(R"(["wg2", 7, {"a": null}])")},
      {" [] ", Json::array()},
      {R"({"a": 1})", Json::array()},
      {"5", Json::array()},
      {"null", Json::array()},
      {"[1,", Json::array()},
      {Json::array({"wg2"}), Json::array()},  // a list itself, not its text
      {42, Json::array()},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(from_json_filter(value), expected) << value.dump();
  }
}

TEST(RenderedValue, ReadsTheSectionText) {
  EXPECT_EQ(rendered_value("  "), Json());
  EXPECT_EQ(rendered_value(" 1536 "), Json(1536));
  EXPECT_EQ(rendered_value("2.5"), Json(2.5));
  EXPECT_EQ(rendered_value("abc"), Json("abc"));
}

}  // namespace
}  // namespace tarvo::users
