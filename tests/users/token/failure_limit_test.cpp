// The token failure limit on the manual clock: 30 failures within the window lock one name for
// one network (an IPv4 address, an IPv6 /48) for 10 minutes, other names and networks stay
// checked, old failures leave the window; past the name's ceiling only the clients that
// presented the right token before are checked; the records stay bounded.
#include "users/token/failure_limit.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/timeutil.hpp"

namespace tarvo::users {
namespace {

// Whether the check is refused unchecked, for a client with a valid token cookie or without.
bool token_checks_locked(std::string_view address, std::string_view name, std::string_view token,
                         bool vouched = false) {
  const TokenGate gate = token_gate(address, name, token);
  return gate == TokenGate::locked || (gate == TokenGate::vouched_only && !vouched);
}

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
  EXPECT_FALSE(token_checks_locked("127.0.183.1", "alice", "abcdef"));
  fail(1);
  EXPECT_TRUE(token_checks_locked("127.0.183.1", "alice", "abcdef"));
  EXPECT_FALSE(token_checks_locked("127.0.183.1", "bob", "abcdef"));
  EXPECT_FALSE(token_checks_locked("127.0.183.2", "alice", "abcdef"));
  EXPECT_FALSE(token_checks_locked("127.0.183.1", "Alice", "abcdef"));

  timeutil::advance(TOKEN_LOCK_SECONDS - 1);
  EXPECT_TRUE(token_checks_locked("127.0.183.1", "alice", "abcdef"));
  timeutil::advance(1);
  EXPECT_FALSE(token_checks_locked("127.0.183.1", "alice", "abcdef"));
  // A fresh count after the lock.
  fail(29);
  EXPECT_FALSE(token_checks_locked("127.0.183.1", "alice", "abcdef"));
  fail(1);
  EXPECT_TRUE(token_checks_locked("127.0.183.1", "alice", "abcdef"));
}

// Failures are pooled over the network an attacker may hold: every /64 of one IPv6 /48 shares
// one count, while an IPv4 address and the loopback address stand alone.
TEST_F(TokenFailureLimitTest, TheAddressesOfOneIpv6Slash48ShareTheirCount) {
  struct Case {
    const char* spread;  // the failing addresses, "%x" numbering them
    const char* same;    // another address of their network
    const char* other;   // an address beside it
  };
  for (const Case& c :
       {Case{"2001:db8:1:%x::1", "2001:db8:1:ffff::2", "2001:db8:2::1"},
        Case{"2001:db8:1:2::%x", "2001:db8:1:2ff:1::1", "2001:db8:2::1"},
        Case{"198.51.100.7", "::ffff:198.51.100.7", "198.51.100.8"}, Case{"::1", "::1", "::2"}}) {
    SCOPED_TRACE(c.spread);
    reset_token_failures();
    char address[64];
    for (int i = 0; i < TOKEN_MAX_FAILURES; ++i) {
      std::snprintf(address, sizeof address, c.spread, i + 1);
      EXPECT_FALSE(token_checks_locked(address, "alice", "abcdef")) << i;
      record_token_failure(address, "alice");
    }
    EXPECT_TRUE(token_checks_locked(c.same, "alice", "abcdef"));
    EXPECT_FALSE(token_checks_locked(c.other, "alice", "abcdef"));
    EXPECT_FALSE(token_checks_locked(c.same, "bob", "abcdef"));
  }
}

// Past the ceiling of one name over all networks, its token is checked only for a client that
// presented that very token rightly before: from its client address (an IPv4 address, an IPv6
// /64), or vouched for by its cookie. A network that locked itself stays locked for everyone in
// it; the ceiling runs out TOKEN_LOCK_SECONDS after it was reached.
TEST_F(TokenFailureLimitTest, PastTheNameCeilingOnlyClientsThatPresentedTheTokenAreChecked) {
  record_token_success("198.51.100.20", "alice", "abcdef");
  record_token_success("2001:db8:77:1::5", "alice", "abcdef");
  // Ten networks at their limit: the ceiling.
  for (int n = 1; n <= TOKEN_NAME_MAX_FAILURES / TOKEN_MAX_FAILURES; ++n) {
    EXPECT_FALSE(token_checks_locked("2001:db8:99::1", "alice", "abcdef")) << n;
    fail(TOKEN_MAX_FAILURES, "2001:db8:" + std::to_string(n) + "::1");
  }
  struct Case {
    const char* client;
    const char* token;
    bool vouched;
    bool checked;
  };
  for (const Case& c :
       {Case{"2001:db8:99::1", "abcdef", false, false},
        Case{"198.51.100.21", "abcdef", false, false}, Case{"198.51.100.20", "abcdef", false, true},
        Case{"198.51.100.20", "abcde0", false, false},
        Case{"2001:db8:77:1:ffff::9", "abcdef", false, true},
        Case{"2001:db8:77:2::5", "abcdef", false, false},
        Case{"2001:db8:99::1", "abcdef", true, true},
        Case{"2001:db8:1::1", "abcdef", true, false}}) {
    SCOPED_TRACE(std::string(c.client) + " " + c.token + (c.vouched ? " vouched" : ""));
    EXPECT_EQ(token_checks_locked(c.client, "alice", c.token, c.vouched), !c.checked);
  }
  EXPECT_FALSE(token_checks_locked("2001:db8:99::1", "bob", "abcdef"));
  // Failures past the ceiling do not lengthen it.
  timeutil::advance(TOKEN_LOCK_SECONDS - 1);
  fail(TOKEN_MAX_FAILURES - 1, "198.51.100.20");
  EXPECT_TRUE(token_checks_locked("2001:db8:99::1", "alice", "abcdef"));
  timeutil::advance(1);
  EXPECT_FALSE(token_checks_locked("2001:db8:99::1", "alice", "abcdef"));
}

// The name's failures are counted by the minute over the window: those older than it leave.
TEST_F(TokenFailureLimitTest, TheNameCeilingCountsTheFailuresOfTheWindowOnly) {
  const int networks = TOKEN_NAME_MAX_FAILURES / TOKEN_MAX_FAILURES;
  for (int n = 1; n < networks; ++n) fail(TOKEN_MAX_FAILURES, "198.51.100." + std::to_string(n));
  timeutil::advance(TOKEN_FAILURE_WINDOW_SECONDS);
  fail(TOKEN_MAX_FAILURES, "198.51.100.99");
  EXPECT_FALSE(token_checks_locked("203.0.113.1", "alice", "abcdef"));
  for (int n = 1; n < networks; ++n) fail(TOKEN_MAX_FAILURES - 1, "203.0.113." + std::to_string(n));
  fail(networks - 2, "203.0.113.200");
  EXPECT_FALSE(token_checks_locked("203.0.113.1", "alice", "abcdef"));
  fail(1, "203.0.113.200");
  EXPECT_TRUE(token_checks_locked("192.0.2.1", "alice", "abcdef"));
}

// What one name's clients earned is its own: another name's clients by the thousand, each from
// a /64 of its own, leave alice's known client checked past her ceiling.
TEST_F(TokenFailureLimitTest, AnotherNamesClientsLeaveTheKnownClientsOfANameAlone) {
  record_token_success("198.51.100.20", "alice", "abcdef");
  char address[48];
  for (int i = 0; i < 21000; ++i) {
    std::snprintf(address, sizeof address, "2001:db8:66:%x::1", i);
    record_token_success(address, "bob", "123456");
  }
  for (int n = 1; n <= TOKEN_NAME_MAX_FAILURES / TOKEN_MAX_FAILURES; ++n) {
    fail(TOKEN_MAX_FAILURES, "192.0.2." + std::to_string(n));
  }
  EXPECT_FALSE(token_checks_locked("198.51.100.20", "alice", "abcdef"));
  EXPECT_TRUE(token_checks_locked("10.0.0.1", "alice", "abcdef"));
}

TEST_F(TokenFailureLimitTest, FailuresOlderThanTheWindowDoNotCount) {
  fail(20);
  timeutil::advance(300);
  fail(9);
  timeutil::advance(300);  // the first 20 have left the window
  fail(1);
  EXPECT_FALSE(token_checks_locked("127.0.183.1", "alice", "abcdef"));
  fail(20);
  EXPECT_TRUE(token_checks_locked("127.0.183.1", "alice", "abcdef"));
}

TEST_F(TokenFailureLimitTest, RecordsStayBoundedAndKeepLocks) {
  fail(30, "127.0.183.9", "locked");
  for (std::size_t i = 0; i < TOKEN_FAILURE_MAX_KEYS + 50; ++i) {
    record_token_failure("127.0.183.1", "name" + std::to_string(i));
  }
  // As many (address, name) records and as many name records.
  EXPECT_EQ(token_failure_records(), 2 * TOKEN_FAILURE_MAX_KEYS);
  EXPECT_TRUE(token_checks_locked("127.0.183.9", "locked", "abcdef"));
  // Once their failures have left the window and their locks have run out, old records make
  // room at once.
  timeutil::advance(TOKEN_FAILURE_WINDOW_SECONDS / 2);
  fail(30, "127.0.183.9", "later");
  timeutil::advance(TOKEN_FAILURE_WINDOW_SECONDS / 2);
  record_token_failure("127.0.183.1", "late");
  // The later lock (still running) and the new one, each with its name's record.
  EXPECT_EQ(token_failure_records(), 4u);
  EXPECT_TRUE(token_checks_locked("127.0.183.9", "later", "abcdef"));
  EXPECT_FALSE(token_checks_locked("127.0.183.9", "locked", "abcdef"));
}

}  // namespace
}  // namespace tarvo::users
