// The token failure limit on the manual clock: 30 failures within the window lock one name for
// one address for 10 minutes, other names and addresses stay checked, old failures leave the
// window, and the records stay bounded.
#include "users/token_failure_limit.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/timeutil.hpp"

namespace tarvo::users {
namespace {

class TokenFailureLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeutil::use_manual_clock(1710923400.25);
    reset_token_failures();
  }
  void TearDown() override {
    reset_token_failures();
    timeutil::use_system_clock();
  }
  static void fail(int times, const std::string& address = "127.0.183.1",
                   const std::string& name = "alice") {
    for (int i = 0; i < times; ++i) record_token_failure(address, name);
  }
};

TEST_F(TokenFailureLimitTest, ThirtiethFailureLocksOneNameForOneAddress) {
  fail(29);
  EXPECT_FALSE(token_checks_locked("127.0.183.1", "alice"));
  fail(1);
  EXPECT_TRUE(token_checks_locked("127.0.183.1", "alice"));
  EXPECT_FALSE(token_checks_locked("127.0.183.1", "bob"));
  EXPECT_FALSE(token_checks_locked("127.0.183.2", "alice"));
  EXPECT_FALSE(token_checks_locked("127.0.183.1", "Alice"));

  timeutil::advance(TOKEN_LOCK_SECONDS - 1);
  EXPECT_TRUE(token_checks_locked("127.0.183.1", "alice"));
  timeutil::advance(1);
  EXPECT_FALSE(token_checks_locked("127.0.183.1", "alice"));
  // A fresh count after the lock.
  fail(29);
  EXPECT_FALSE(token_checks_locked("127.0.183.1", "alice"));
  fail(1);
  EXPECT_TRUE(token_checks_locked("127.0.183.1", "alice"));
}

// A client is counted as the network routes it: the addresses of one IPv6 /64 share one count.
TEST_F(TokenFailureLimitTest, TheAddressesOfOneIpv6Slash64ShareTheirCount) {
  for (int i = 1; i <= 30; ++i) record_token_failure("2001:db8:1:2::" + std::to_string(i), "alice");
  EXPECT_TRUE(token_checks_locked("2001:db8:1:2::ffff", "alice"));
  EXPECT_FALSE(token_checks_locked("2001:db8:1:3::1", "alice"));
}

TEST_F(TokenFailureLimitTest, FailuresOlderThanTheWindowDoNotCount) {
  fail(20);
  timeutil::advance(300);
  fail(9);
  timeutil::advance(300);  // the first 20 have left the window
  fail(1);
  EXPECT_FALSE(token_checks_locked("127.0.183.1", "alice"));
  fail(20);
  EXPECT_TRUE(token_checks_locked("127.0.183.1", "alice"));
}

TEST_F(TokenFailureLimitTest, RecordsStayBoundedAndKeepLocks) {
  fail(30, "127.0.183.9", "locked");
  for (std::size_t i = 0; i < TOKEN_FAILURE_MAX_KEYS + 50; ++i) {
    record_token_failure("127.0.183.1", "name" + std::to_string(i));
  }
  EXPECT_EQ(token_failure_records(), TOKEN_FAILURE_MAX_KEYS);
  EXPECT_TRUE(token_checks_locked("127.0.183.9", "locked"));
  // Once their failures have left the window and their locks have run out, old records make
  // room at once.
  timeutil::advance(TOKEN_FAILURE_WINDOW_SECONDS / 2);
  fail(30, "127.0.183.9", "later");
  timeutil::advance(TOKEN_FAILURE_WINDOW_SECONDS / 2);
  record_token_failure("127.0.183.1", "late");
  EXPECT_EQ(token_failure_records(), 2u);  // the later lock (still running) and the new one
  EXPECT_TRUE(token_checks_locked("127.0.183.9", "later"));
  EXPECT_FALSE(token_checks_locked("127.0.183.9", "locked"));
}

}  // namespace
}  // namespace tarvo::users
