// Decimal limits, yes/no values, data limits in bytes and the days left to an expiry.
#include "users/value_parsers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"

namespace tarvo::users {
namespace value_parsers_test {
namespace {

using pyjson::Json;

// What parse_decimal_limit makes of a value: its number, "none", or the error message.
std::string parsed(const Json& value) {
  // Folds the three outcomes, a number, no limit and a refusal, into one string, so that a single
  // table can hold them all. An exception of another type is not caught and fails the test.
  try {
    std::optional<double> number = parse_decimal_limit(value);
    return number ? pytext::number_text(*number) : "none";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

// The shape is judged before the decimals are counted: "1.234" is a plain number with too many
// places, whereas "-1.234" already fails on its sign and gets the other message. Every spelling of
// zero means no limit, not a limit of zero.
TEST(ParseDecimalLimit, AcceptsTwoDecimalsAtMost) {
  const std::string places = TOO_MANY_DECIMALS_MESSAGE;
  const std::string positive = NOT_POSITIVE_NUMBER_MESSAGE;
  const std::pair<Json, std::string> cases[] = {
      {nullptr, "none"},
      {"", "none"},
      {"   ", "none"},
      {"0", "none"},
      {"0.00", "none"},
      {"00.00", "none"},
      {0, "none"},
      {0.0, "none"},
      {"10", "10"},
      {"0.01", "0.01"},
      {"2048.5", "2048.5"},
      {" 10 \t", "10"},
      {10, "10"},
      {0.5, "0.5"},
      {10.0, "10"},      // text "10.0"
      {0.0001, places},  // text "0.0001"
      {0.25, "0.25"},
      {0.00001, positive},  // text "1e-05"
      {1e16, positive},     // text "1e+16"
      {123456789012345.0, "123456789012345"},
      {"۱۰.۵", "10.5"},  // Persian digits at their value
      {"١٢٣", "123"},    // Arabic-Indic digits
      {"1.234", places},
      {"0.001", places},
      {"-5", positive},
      {".5", positive},
      {"5.", positive},
      {"1e3", positive},
      {"1,5", positive},
      {"+5", positive},
      {"1 000", positive},
      {"1.2.3", positive},
      {"abc", positive},
      {"-1.234", positive},
      {"10٫5", positive},  // the Arabic decimal separator is no point
      {true, positive},    // text "True"
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(parsed(value), expected) << value.dump();
  }
}

// Differs from parse_decimal_limit only where that gives no number: the result is then 0.0.
// Refusals still come through as exceptions.
TEST(ParseDecimalLimit, AmountIsZeroForNothing) {
  EXPECT_EQ(parse_decimal_amount(nullptr), 0.0);
  EXPECT_EQ(parse_decimal_amount(""), 0.0);
  EXPECT_EQ(parse_decimal_amount("0.00"), 0.0);
  EXPECT_EQ(parse_decimal_amount("12.25"), 12.25);
  EXPECT_THROW(parse_decimal_amount("1.234"), std::invalid_argument);
  EXPECT_THROW(parse_decimal_amount("-1"), std::invalid_argument);
}

// Words match regardless of letter case and surrounding spaces. The integer 1 counts but 1.0 does
// not, as when the text of the value is compared and "1.0" is not among the words.
TEST(TruthyValue, BooleansAndTheFourWords) {
  const std::pair<Json, bool> cases[] = {
      {true, true}, {false, false}, {"1", true},      {" TRUE ", true}, {"Yes", true},
      {"on", true}, {1, true},      {"0", false},     {"no", false},    {"off", false},
      {"y", false}, {"", false},    {nullptr, false}, {1.0, false},     {"true1", false},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(truthy_value(value), expected) << value.dump();
  }
}

// Sets only the limit and its unit; tests that need traffic fill in the counters themselves.
core::User limited(std::optional<double> limit, std::optional<std::string> unit) {
  core::User user;
  user.data_limit = limit;
  user.data_limit_unit = std::move(unit);
  return user;
}

// MB in any letter case multiplies by 1048576, so 0.5 gives 524288. The other units listed, even
// "TB" and "bytes", multiply by 1073741824, so 2.5 gives 2684354560. No limit is nullopt, which is
// distinct from a limit that comes to 0 bytes.
TEST(UserDataLimit, InBytesOfTheUnit) {
  struct Case {
    std::optional<double> limit;
    std::optional<std::string> unit;
    std::optional<int64_t> bytes;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The upper edge is 2^63 - 1 bytes. 8589934591 GB is 2^63 - 2^30 and is the last whole number of
  // gigabytes that fits; one more gives 2^63 and counts as no limit.
  const Case cases[] = {
      {std::nullopt, "GB", std::nullopt},
      {0, "GB", std::nullopt},
      {-1, "GB", std::nullopt},
      {10, "GB", 10737418240},
      {0.5, " mb ", 524288},
      {0.5, "Mb", 524288},
      {1, "TB", 1073741824},
      {1, "", 1073741824},
      {1, std::nullopt, 1073741824},
      {2.5, "bytes", 2684354560},
      {1e-10, "MB", 0},  // positive, but no whole byte
      {inf, "GB", std::nullopt},
      {std::nan(""), "GB", std::nullopt},
      // Twelve integer digits of GB do not fit a 64-bit count of bytes: no limit.
      {999999999999.99, "GB", std::nullopt},
      {8589934591.0, "GB", 9223372035781033984},
      {8589934592.0, "GB", std::nullopt},  // exactly 2^63 bytes
  };
  for (const Case& c : cases) {
    core::User user = limited(c.limit, c.unit);
    // The -99 only stands for a missing limit in the failure text.
    EXPECT_EQ(user_data_limit_bytes(&user), c.bytes)
        << c.limit.value_or(-99) << " " << c.unit.value_or("<null>");
  }
  EXPECT_EQ(user_data_limit_bytes(nullptr), std::nullopt);
}

// Download and upload are added and compared with the limit inclusively: 1073741823 + 0 is one
// byte short of 1 GB, and one uploaded byte reaches it.
TEST(UserDataLimit, ReachingTheLimitCounts) {
  core::User user = limited(1, "GB");
  user.download_bytes = 1073741823;
  user.upload_bytes = 0;
  EXPECT_FALSE(user_is_data_limited_now(&user));
  user.upload_bytes = 1;
  EXPECT_TRUE(user_is_data_limited_now(&user));
  // Missing counters count as 0 bytes.
  user.download_bytes = std::nullopt;
  user.upload_bytes = std::nullopt;
  EXPECT_FALSE(user_is_data_limited_now(&user));
  // Wrapped to 64 bits, this sum would be -2, which is below the limit and would let the user
  // pass.
  user.download_bytes = std::numeric_limits<int64_t>::max();
  user.upload_bytes = std::numeric_limits<int64_t>::max();  // the sum does not wrap
  EXPECT_TRUE(user_is_data_limited_now(&user));

  core::User unlimited = limited(std::nullopt, "GB");
  unlimited.download_bytes = 1LL << 50;
  EXPECT_FALSE(user_is_data_limited_now(&unlimited));
  // A bare comparison would find 5 at or above 0 and limit the user, so a limit of 0 bytes has to
  // be ruled out beforehand.
  core::User tiny = limited(1e-10, "MB");  // 0 bytes: no limit
  tiny.download_bytes = 5;
  EXPECT_FALSE(user_is_data_limited_now(&tiny));
  core::User huge = limited(999999999999.99, "GB");
  huge.download_bytes = std::numeric_limits<int64_t>::max();
  EXPECT_FALSE(user_is_data_limited_now(&huge));
  EXPECT_FALSE(user_is_data_limited_now(nullptr));
}

// The result is the expiry date minus today plus one, and never below 0: 21 March seen from 20
// March gives 2, and 19 March gives 0. A month without its leading zero is accepted, but a time, a
// leading space or an impossible date gives 0.
TEST(InclusiveDaysLeft, CountsTheExpiryDay) {
  // Today is taken in the process time zone, so it is set before any date is worked out.
  timeutil::set_process_timezone();
  // 2024-03-20 23:59:59.5 in Tehran: the last moment of a day still counts as that day.
  timeutil::use_manual_clock(1710966599.5);
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {"2024-03-20", 1},   {"2024-03-21", 2}, {"2024-3-22", 3}, {"2024-03-19", 0},
      {"2025-03-20", 366}, {std::nullopt, 0}, {"", 0},          {"2024-03-21 10:00:00", 0},
      {"21/03/2024", 0},   {"2024-02-30", 0}, {"24-03-21", 0},  {" 2024-03-21", 0},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(calculate_inclusive_days_left(text), expected) << text.value_or("<null>");
  }
  // In UTC it is still 20:30 on 20 March, so the count drops only if the local date is used.
  timeutil::advance(0.5);  // midnight: a new day
  EXPECT_EQ(calculate_inclusive_days_left("2024-03-20"), 0);
  EXPECT_EQ(calculate_inclusive_days_left("2024-03-21"), 1);
  // The manual clock would otherwise stay in force for tests that run later in the same process.
  timeutil::use_system_clock();
}

}  // namespace
}  // namespace value_parsers_test
}  // namespace tarvo::users
