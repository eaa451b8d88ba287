// The Subscription-Userinfo header of client replies: upload= carries what the servers
// received from the user (upload_bytes), download= what they sent the user (download_bytes),
// the limit in bytes with its fraction dropped, and the expiry read as Tehran time.
#include <gtest/gtest.h>

#include "base/timeutil.hpp"
#include "web/subpage/subscription_route.hpp"

namespace tarvo::web {
namespace {

TEST(SubscriptionUserinfo, CountersLimitAndExpiry) {
  timeutil::set_process_timezone();
  struct Case {
    // What the servers received from the user and what they sent the user.
    std::optional<int64_t> received, sent;
    std::optional<double> limit;
    std::optional<std::string> unit;
    std::optional<timeutil::DateTime> expiry;
    const char* header;
  };
  const Case cases[] = {
      {1000, 5000, 10, "GB", std::nullopt, "upload=1000; download=5000; total=10737418240"},
      {5000, 1000, std::nullopt, "GB", std::nullopt, "upload=5000; download=1000"},
      {0, 0, 1.5, "GB", std::nullopt, "upload=0; download=0; total=1610612736"},
      {0, 0, 500, "MB", std::nullopt, "upload=0; download=0; total=524288000"},
      {0, 0, 0.3, "MB", std::nullopt, "upload=0; download=0; total=314572"},
      {0, 0, 2, "TB", std::nullopt, "upload=0; download=0; total=2147483648"},
      {0, 0, 0, "GB", std::nullopt, "upload=0; download=0"},
      {std::nullopt, std::nullopt, std::nullopt, "GB", std::nullopt, "upload=0; download=0"},
      {7, 9, std::nullopt, "GB", timeutil::DateTime{2025, 1, 1, 0, 0, 0},
       "upload=7; download=9; expire=1735677000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    core::User user;
    user.upload_bytes = c.received;
    user.download_bytes = c.sent;
    user.data_limit = c.limit;
    user.data_limit_unit = c.unit;
    user.expiry_date = c.expiry;
    EXPECT_EQ(subscription_userinfo(user), c.header);
  }
}

}  // namespace
}  // namespace tarvo::web
