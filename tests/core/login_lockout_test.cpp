#include "core/login_lockout.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.hpp"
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

TEST_F(LoginLockoutTest, KeysJoinAddressAndADigestOfTheNormalisedName) {
  const std::string admin_digest = crypto::sha256_hex("admin");
  EXPECT_EQ(key_, "10.0.0.1:" + admin_digest);
  EXPECT_EQ(login_attempt_key("10.0.0.1", " Admin "), key_);
  EXPECT_EQ(login_attempt_key("", "x"), "unknown:" + crypto::sha256_hex("x"));
  EXPECT_EQ(login_attempt_key("::1", ""), "::1:");
  EXPECT_NE(login_attempt_key("10.0.0.2", "admin"), key_);
  // A huge name makes a key of the same size as any other.
  EXPECT_EQ(login_attempt_key("10.0.0.1", std::string(100 * 1024, 'n')).size(), key_.size());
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

TEST_F(LoginLockoutTest, TheCapEvictsTheOldestRecordsButKeepsLocks) {
  for (int i = 0; i < 5; ++i) record_login_failure(key_);  // locked
  timeutil::advance(1);
  record_login_failure("10.0.0.1:first");
  for (size_t i = 2; i < LOGIN_ATTEMPTS_MAX_KEYS; ++i) {
    timeutil::advance(0.001);
    record_login_failure("10.0.0.1:" + std::to_string(i));
  }
  ASSERT_EQ(login_attempt_keys(), LOGIN_ATTEMPTS_MAX_KEYS);
  record_login_failure("10.0.0.1:first");  // known key: nothing evicted, now the newest
  EXPECT_EQ(login_attempt_keys(), LOGIN_ATTEMPTS_MAX_KEYS);
  // A flood of new names evicts the oldest unlocked records, never the lock.
  for (int i = 0; i < 100; ++i) record_login_failure("10.0.0.1:flood" + std::to_string(i));
  EXPECT_EQ(login_attempt_keys(), LOGIN_ATTEMPTS_MAX_KEYS);
  EXPECT_TRUE(is_login_locked_out(key_).first);
  clear_login_failures("10.0.0.1:first");  // it was still there: only "2" to "101" went
  EXPECT_EQ(login_attempt_keys(), LOGIN_ATTEMPTS_MAX_KEYS - 1);
  record_login_failure("10.0.0.1:again-1");  // fills the free place
  record_login_failure("10.0.0.1:again-2");  // evicts "102"
  EXPECT_EQ(login_attempt_keys(), LOGIN_ATTEMPTS_MAX_KEYS);
  clear_login_failures("10.0.0.1:102");
  EXPECT_EQ(login_attempt_keys(), LOGIN_ATTEMPTS_MAX_KEYS);
  clear_login_failures("10.0.0.1:103");
  EXPECT_EQ(login_attempt_keys(), LOGIN_ATTEMPTS_MAX_KEYS - 1);
}

TEST_F(LoginLockoutTest, WhenAllAreLockedTheOldestLockGoes) {
  for (size_t i = 0; i < LOGIN_ATTEMPTS_MAX_KEYS; ++i) {
    for (int n = 0; n < LOGIN_MAX_ATTEMPTS; ++n) record_login_failure("k:" + std::to_string(i));
    timeutil::advance(0.001);
  }
  record_login_failure("k:new");
  EXPECT_EQ(login_attempt_keys(), LOGIN_ATTEMPTS_MAX_KEYS);
  EXPECT_FALSE(is_login_locked_out("k:0").first);
  EXPECT_TRUE(is_login_locked_out("k:1").first);
}

// An address is locked by a burst of failures under any names, not by failures spread wider
// than the lock-out's window; its lock does not touch other addresses.
TEST_F(LoginLockoutTest, AnAddressIsLockedByABurstOfFailuresUnderAnyName) {
  for (int i = 0; i < LOGIN_ADDRESS_MAX_FAILURES - 1; ++i) {
    record_login_address_failure("10.0.0.1");
    timeutil::advance(10);
  }
  EXPECT_FALSE(is_login_address_locked_out("10.0.0.1").first);
  timeutil::advance(LOGIN_LOCKOUT_SECONDS);  // the earlier failures no longer count
  record_login_address_failure("10.0.0.1");
  EXPECT_FALSE(is_login_address_locked_out("10.0.0.1").first);
  for (int i = 1; i < LOGIN_ADDRESS_MAX_FAILURES; ++i) record_login_address_failure("10.0.0.1");
  EXPECT_EQ(is_login_address_locked_out("10.0.0.1"), std::make_pair(true, LOGIN_LOCKOUT_SECONDS));
  EXPECT_FALSE(is_login_address_locked_out("10.0.0.2").first);
  EXPECT_FALSE(is_login_locked_out(login_attempt_key("10.0.0.1", "admin")).first);
  timeutil::advance(LOGIN_LOCKOUT_SECONDS);
  EXPECT_FALSE(is_login_address_locked_out("10.0.0.1").first);
  record_login_address_failure("10.0.0.1");  // starts again from one
  EXPECT_FALSE(is_login_address_locked_out("10.0.0.1").first);
}

// An address counts as the network routes it: an IPv4 one by itself (also written as an
// IPv4-mapped IPv6 address), an IPv6 one by its /64; the failures of one lock the other out,
// for the address and for the address and name, and they share its places among the checks.
TEST_F(LoginLockoutTest, AnAddressCountsAsTheNetworkRoutesIt) {
  struct Case {
    const char* failing;
    const char* other;
    bool same;
  };
  for (const Case& c :
       {Case{"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
        Case{"2001:DB8:1:2::1", "2001:db8:1:2:0:0:0:9", true},
        Case{"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        Case{"::ffff:10.0.0.1", "10.0.0.1", true}, Case{"10.0.0.1", "10.0.0.2", false},
        Case{"127.0.0.1", "127.0.0.2", false}, Case{"::1", "::2", false}}) {
    SCOPED_TRACE(std::string(c.failing) + " / " + c.other);
    reset_login_attempts();
    for (int i = 0; i < LOGIN_ADDRESS_MAX_FAILURES; ++i) record_login_address_failure(c.failing);
    for (int i = 0; i < LOGIN_MAX_ATTEMPTS; ++i) {
      record_login_failure(login_attempt_key(c.failing, "admin"));
    }
    EXPECT_EQ(is_login_address_locked_out(c.other).first, c.same);
    EXPECT_EQ(is_login_locked_out(login_attempt_key(c.other, "Admin")).first, c.same);
    std::vector<std::unique_ptr<LoginCheckSlot>> held;
    for (int i = 0; i < LOGIN_CHECKS_PER_ADDRESS; ++i) {
      held.push_back(std::make_unique<LoginCheckSlot>(c.failing));
    }
    EXPECT_EQ(LoginCheckSlot(c.other).taken(), !c.same);
  }
}

// Failures from a new /64 each time are charged to the /56 and the /48 around them: a fresh /64
// of a network that failed stands as that network does, and is locked out with it, while the
// networks beside it stay open.
TEST_F(LoginLockoutTest, NewSlash64sForEveryFailureMeetTheLockOutOfTheirSlash56OrSlash48) {
  struct Case {
    const char* spread;     // the failing /64s, "%x" numbering them
    int limit;              // the failure that locks them
    const char* fresh;      // another /64 of the network that failed
    const char* neighbour;  // a /64 just outside it
  };
  for (const Case& c : {Case{"2001:db8:1:2%02x::1", LOGIN_SLASH56_MAX_FAILURES,
                             "2001:db8:1:2ff:1::1", "2001:db8:1:300::1"},
                        Case{"2001:db8:1:%x00::1", LOGIN_SLASH48_MAX_FAILURES, "2001:db8:1:ffff::1",
                             "2001:db8:2::1"}}) {
    SCOPED_TRACE(c.spread);
    reset_login_attempts();
    char address[64];
    for (int i = 0; i < c.limit - 1; ++i) {
      std::snprintf(address, sizeof address, c.spread, i);
      record_login_address_failure(address);
    }
    EXPECT_FALSE(is_login_address_locked_out(c.fresh).first);
    EXPECT_EQ(login_address_failures(c.fresh), c.limit - 1);
    std::snprintf(address, sizeof address, c.spread, c.limit - 1);
    record_login_address_failure(address);
    EXPECT_EQ(is_login_address_locked_out(c.fresh), std::make_pair(true, LOGIN_LOCKOUT_SECONDS));
    EXPECT_FALSE(is_login_address_locked_out(c.neighbour).first);
    timeutil::advance(LOGIN_LOCKOUT_SECONDS);
    EXPECT_FALSE(is_login_address_locked_out(c.fresh).first);
    EXPECT_EQ(login_address_failures(c.fresh), 0);
  }
  // An IPv4 address and the loopback address stand alone.
  reset_login_attempts();
  for (int i = 0; i < LOGIN_ADDRESS_MAX_FAILURES; ++i) record_login_address_failure("::1");
  EXPECT_TRUE(is_login_address_locked_out("::1").first);
  EXPECT_FALSE(is_login_address_locked_out("::2").first);
  EXPECT_EQ(login_address_failures("::2"), 0);
}

TEST_F(LoginLockoutTest, OnlyAFewPasswordChecksRunAtOncePerAddress) {
  {
    std::vector<std::unique_ptr<LoginCheckSlot>> held;
    for (int i = 0; i < LOGIN_CHECKS_PER_ADDRESS; ++i) {
      held.push_back(std::make_unique<LoginCheckSlot>("10.0.0.1"));
      EXPECT_TRUE(held.back()->taken());
    }
    EXPECT_FALSE(LoginCheckSlot("10.0.0.1").taken());
    EXPECT_TRUE(LoginCheckSlot("10.0.0.2").taken());
    held.pop_back();  // a place comes free
    EXPECT_TRUE(LoginCheckSlot("10.0.0.1").taken());
  }
  EXPECT_EQ(login_checks_started(), static_cast<size_t>(LOGIN_CHECKS_PER_ADDRESS) + 2);
  // Every place is free again once the checks end.
  std::vector<std::unique_ptr<LoginCheckSlot>> again;
  for (int i = 0; i < LOGIN_CHECKS_PER_ADDRESS; ++i) {
    again.push_back(std::make_unique<LoginCheckSlot>("10.0.0.1"));
    EXPECT_TRUE(again.back()->taken());
  }
}

}  // namespace
}  // namespace tarvo::core
