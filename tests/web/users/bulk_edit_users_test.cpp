// One user's bulk extension: days to a set expiry (moved to the end of its day first, even in
// the past) or to a waiting flexible user's pending days, gigabytes to a set data limit (MB
// converted, two places kept), and what counts as a change.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/timeutil.hpp"
#include "web/users/bulk_edit_users.hpp"

namespace tarvo::web {
namespace {

using timeutil::DateTime;

// Each row runs extend_user once on a fresh user and then compares all four stored fields, so a
// row also pins what must stay as it was, such as the MB unit of a user without a limit.
TEST(BulkEditUser, ExtendsWhatIsSetAndCountsAChangeOnce) {
  struct Case {
    const char* name;
    std::optional<DateTime> expiry;
    std::string activation;
    std::optional<int> pending;
    std::optional<double> limit;
    std::string unit;
    int days;
    double gigabytes;
    bool changed;
    std::optional<DateTime> expiry_after;
    std::optional<int> pending_after;
    std::optional<double> limit_after;
    std::string unit_after;
  };
  // The fraction of a second shows what moving to the end of the day touches: hour, minute and
  // second become 23:59:59 while the 250000 microseconds stay. March 10 plus 30 days is April 9.
  const DateTime march_10{2024, 3, 10, 9, 15, 0, 250000};
  const DateTime april_9_end{2024, 4, 9, 23, 59, 59, 250000};
  const DateTime feb_28{2023, 2, 28, 1, 0, 0, 0};
  const DateTime mar_1_end{2023, 3, 1, 23, 59, 59, 0};
  // The MB row converts before it adds: 500 / 1024 is about 0.488, plus 10 gives 10.488, kept as
  // 10.49, and the unit turns to GB. A limit of 0 counts as set and grows, while an absent one is
  // left alone and reports no change.
  const Case cases[] = {
      {"expiry in the past moves from its own day", march_10, "fixed_date", std::nullopt,
       std::nullopt, "GB", 30, 0, true, april_9_end, std::nullopt, std::nullopt, "GB"},
      {"calendar days over a month end", feb_28, "fixed_date", std::nullopt, 20.0, "GB", 1, 0, true,
       mar_1_end, std::nullopt, 20.0, "GB"},
      {"started flexible user keeps its pending days", march_10, "flexible_days", 7, std::nullopt,
       "GB", 30, 0, true, april_9_end, 7, std::nullopt, "GB"},
      {"waiting flexible user", std::nullopt, "flexible_days", 30, std::nullopt, "GB", 10, 0, true,
       std::nullopt, 40, std::nullopt, "GB"},
      {"flexible user without pending days", std::nullopt, "flexible_days", std::nullopt,
       std::nullopt, "GB", 10, 0, false, std::nullopt, std::nullopt, std::nullopt, "GB"},
      {"fixed user without expiry", std::nullopt, "fixed_date", 5, std::nullopt, "GB", 10, 0, false,
       std::nullopt, 5, std::nullopt, "GB"},
      {"limit in MB converted", std::nullopt, "fixed_date", std::nullopt, 500.0, "MB", 0, 10, true,
       std::nullopt, std::nullopt, 10.49, "GB"},
      {"limit in GB", std::nullopt, "fixed_date", std::nullopt, 20.0, "GB", 0, 10, true,
       std::nullopt, std::nullopt, 30.0, "GB"},
      {"limit of 0 becomes the amount", std::nullopt, "fixed_date", std::nullopt, 0.0, "GB", 0, 0.5,
       true, std::nullopt, std::nullopt, 0.5, "GB"},
      {"no limit stays none", std::nullopt, "fixed_date", std::nullopt, std::nullopt, "MB", 0, 5,
       false, std::nullopt, std::nullopt, std::nullopt, "MB"},
      {"both changes count once", march_10, "fixed_date", std::nullopt, 1.25, "GB", 30, 2.5, true,
       april_9_end, std::nullopt, 3.75, "GB"},
      {"only the limit applies", std::nullopt, "fixed_date", std::nullopt, 1.0, "GB", 30, 1, true,
       std::nullopt, std::nullopt, 2.0, "GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::User user;
    user.expiry_date = c.expiry;
    user.activation_type = c.activation;
    user.pending_activation_days = c.pending;
    user.data_limit = c.limit;
    user.data_limit_unit = c.unit;
    EXPECT_EQ(extend_user(user, c.days, c.gigabytes), c.changed);
    EXPECT_EQ(user.expiry_date, c.expiry_after);
    EXPECT_EQ(user.pending_activation_days, c.pending_after);
    // The doubles are compared exactly, so the rounding has to end on the same double as the
    // literal 10.49.
    EXPECT_EQ(user.data_limit, c.limit_after);
    EXPECT_EQ(user.data_limit_unit, c.unit_after);
  }
}

TEST(BulkEditUser, ValuesBeyondWhatIsStoredAreRefused) {
  core::User late;
  // From December 1, 30 days would still reach December 31, 9999; the 31st day leads into year
  // 10000, which is refused.
  late.expiry_date = DateTime{9999, 12, 1, 0, 0, 0, 0};
  EXPECT_THROW(extend_user(late, 31, 0), std::out_of_range);
  // A day count this large has to be refused as well, not wrapped round into some valid date.
  EXPECT_THROW(extend_user(late, std::numeric_limits<int64_t>::max(), 0), std::out_of_range);
  core::User waiting;
  waiting.activation_type = "flexible_days";
  // Pending days are an int: one below the maximum plus 2 is one past it, so the sum has to be
  // checked before it is stored.
  waiting.pending_activation_days = std::numeric_limits<int>::max() - 1;
  EXPECT_THROW(extend_user(waiting, 2, 0), std::out_of_range);
}

}  // namespace
}  // namespace tarvo::web
