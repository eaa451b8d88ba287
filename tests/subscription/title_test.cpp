// The subscription title at its limits (volume, units, expiry at the second) and the dummy
// entries on port 65535 around it or a notice, as exact text. The Persian texts are written
// here as code points, apart from the code under test.
#include "subscription/title.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/timeutil.hpp"

namespace tarvo::subscription {
namespace {

constexpr int64_t kGiB = 1073741824;
constexpr int64_t kMiB = 1048576;

const std::string kVolume = "\U0001F4CA ";  // 📊 and a space
const std::string kOf = " \u0627\u0632 ";   // " از "
const std::string kUnlimited =
    kVolume + "\u062D\u062C\u0645 \u0646\u0627\u0645\u062D\u062F\u0648\u062F";
const std::string kExpired = "\u26D4 \u0645\u0646\u0642\u0636\u06CC\u200C\u0634\u062F\u0647";
const std::string kNoExpiry =
    "\u267E\uFE0F \u0628\u062F\u0648\u0646 \u0627\u0646\u0642\u0636\u0627";
std::string days_left(int days) {
  return "\u23F3 " + std::to_string(days) + " \u0631\u0648\u0632 \u0645\u0627\u0646\u062F\u0647";
}

class SubscriptionTitleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::set_process_timezone();
    timeutil::use_manual_clock(1710923400.25);  // 2024-03-20 12:00:00.25 in Tehran
  }
  void TearDown() override { timeutil::use_system_clock(); }
  static timeutil::DateTime in(double seconds) {
    return timeutil::add_seconds(timeutil::now_local(), seconds);
  }
};

TEST_F(SubscriptionTitleTest, VolumeAndTimeParts) {
  struct Case {
    const char* what;
    std::function<void(core::User&)> edit;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"no limit, no expiry", [](core::User&) {}, kUnlimited + " | " + kNoExpiry},
      {"zero limit", [](core::User& u) { u.data_limit = 0; }, kUnlimited + " | " + kNoExpiry},
      {"50 GB, 37.5 GiB used, 23 days and an hour",
       [](core::User& u) {
         u.data_limit = 50;
         u.download_bytes = 30 * kGiB;
         u.upload_bytes = 15 * kGiB / 2;
         u.expiry_date = in(23 * 86400 + 3600);
       },
       kVolume + "12.5 GB" + kOf + "50 GB | " + days_left(23)},
      {"used beyond the limit, null counters",
       [](core::User& u) {
         u.data_limit = 1;
         u.download_bytes = std::nullopt;
         u.upload_bytes = 2 * kGiB;
       },
       kVolume + "0 B" + kOf + "1 GB | " + kNoExpiry},
      {"unit MB",
       [](core::User& u) {
         u.data_limit = 500;
         u.data_limit_unit = "MB";
         u.upload_bytes = 100 * kMiB;
       },
       kVolume + "400 MB" + kOf + "500 MB | " + kNoExpiry},
      {"unit mb counts gigabytes",
       [](core::User& u) {
         u.data_limit = 500;
         u.data_limit_unit = "mb";
       },
       kVolume + "500 GB" + kOf + "500 GB | " + kNoExpiry},
      {"expiry exactly now", [](core::User& u) { u.expiry_date = in(0); },
       kUnlimited + " | " + days_left(0)},
      {"expiry later today", [](core::User& u) { u.expiry_date = in(3600); },
       kUnlimited + " | " + days_left(0)},
      {"expiry a second ago", [](core::User& u) { u.expiry_date = in(-1); },
       kUnlimited + " | " + kExpired},
      {"no expiry whatever the activation",
       [](core::User& u) {
         u.activation_type = "flexible_days";
         u.pending_activation_days = 30;
       },
       kUnlimited + " | " + kNoExpiry},
  };
  for (const Case& c : cases) {
    core::User user;
    user.username = "alice";
    c.edit(user);
    EXPECT_EQ(build_singbox_subscription_title(user), c.title) << c.what;
  }
}

TEST_F(SubscriptionTitleTest, DummyEntriesOnPort65535) {
  core::User user;
  user.username = "alice";
  user.data_limit = 50;
  user.download_bytes = 30 * kGiB;
  user.upload_bytes = 15 * kGiB / 2;
  user.expiry_date = in(23 * 86400 + 3600);
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  const std::string head = "vless://(" + uuid + ")@";
  const std::string tail = ":65535\\?type=tcp&security=none&headerType=none#";

  std::optional<std::string> info = build_singbox_subscription_info_entry(user, "panel.example");
  ASSERT_TRUE(info);
  EXPECT_THAT(*info,
              ::testing::MatchesRegex(
                  head + "panel\\.example" + tail +
                  "%F0%9F%93%8A%2012\\.5%20GB%20%D8%A7%D8%B2%2050%20GB%20%7C%20%E2%8F%B3%2023%20"
                  "%D8%B1%D9%88%D8%B2%20%D9%85%D8%A7%D9%86%D8%AF%D9%87"));
  // A fresh UUID each time, the rest the same.
  std::optional<std::string> again = build_singbox_subscription_info_entry(user, "panel.example");
  ASSERT_TRUE(again);
  EXPECT_NE(*info, *again);
  EXPECT_EQ(info->substr(44), again->substr(44));

  std::optional<std::string> notice =
      build_singbox_subscription_message_entry("[::1]", "50% used / ask");
  ASSERT_TRUE(notice);
  EXPECT_THAT(*notice,
              ::testing::MatchesRegex(head + "\\[::1\\]" + tail + "50%25%20used%20/%20ask"));
}

}  // namespace
}  // namespace tarvo::subscription
