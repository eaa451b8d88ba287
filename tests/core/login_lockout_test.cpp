#include "core/login_lockout.hpp"

#include <gtest/gtest.h>

#include "base/timeutil.hpp"

namespace tarvo::core {
namespace {

class LoginLockoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_login_attempts();
    timeutil::use_manual_clock(1'700'000'000.5);
  }
  void TearDown() override {
    timeutil::use_system_clock();
    reset_login_attempts();
  }
  const std::string key_ = login_attempt_key("10.0.0.1", "admin");
};

TEST_F(LoginLockoutTest, KeysJoinAddressAndNormalisedName) {
  EXPECT_EQ(login_attempt_key("10.0.0.1", " Admin "), "10.0.0.1:admin");
  EXPECT_EQ(login_attempt_key("", "x"), "unknown:x");
  EXPECT_EQ(login_attempt_key("::1", ""), "::1:");
  EXPECT_NE(login_attempt_key("10.0.0.2", "admin"), key_);
}

TEST_F(LoginLockoutTest, FiveFailuresLockForFiveMinutesAfterTheLast) {
  for (int i = 0; i < 4; ++i) record_login_failure(key_);
  EXPECT_EQ(is_login_locked_out(key_), std::make_pair(false, 0));
  timeutil::advance(10000);  // no sliding window: old failures still count
  record_login_failure(key_);
  timeutil::advance(0.5);
  EXPECT_EQ(is_login_locked_out(key_), std::make_pair(true, 299));
  EXPECT_EQ(login_lockout_message(299),
            "Too many failed login attempts. Try again in ~4 minute(s).");
  EXPECT_EQ(login_lockout_message(119),
            "Too many failed login attempts. Try again in ~1 minute(s).");
  EXPECT_EQ(login_lockout_message(0), "Too many failed login attempts. Try again in ~1 minute(s).");
  timeutil::advance(299.5);  // 300 s after the fifth failure
  EXPECT_EQ(is_login_locked_out(key_), std::make_pair(false, 0));
  EXPECT_EQ(login_attempt_keys(), 0u);  // the record is gone: the next failure counts 1
  record_login_failure(key_);
  EXPECT_EQ(is_login_locked_out(key_), std::make_pair(false, 0));
}

TEST_F(LoginLockoutTest, ASuccessClearsTheCount) {
  for (int i = 0; i < 4; ++i) record_login_failure(key_);
  clear_login_failures(key_);
  record_login_failure(key_);
  for (int i = 0; i < 3; ++i) record_login_failure(key_);
  EXPECT_FALSE(is_login_locked_out(key_).first);  // 4, not 8
}

TEST_F(LoginLockoutTest, PurgeRunsOnlyAboveFiveThousandKeys) {
  for (int i = 0; i < 5000; ++i) record_login_failure("old:" + std::to_string(i));
  timeutil::advance(301);
  record_login_failure("new:1");  // 5000 keys before it: no purge
  EXPECT_EQ(login_attempt_keys(), 5001u);
  record_login_failure("new:2");  // 5001 keys: every record older than 300 s goes
  EXPECT_EQ(login_attempt_keys(), 2u);
}

}  // namespace
}  // namespace tarvo::core
