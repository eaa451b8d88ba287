// Cutting surplus connections through fake management consoles on loopback, the per-user
// locks and the kill cool-down on the manual clock.
#include "users/session_throttle.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/timeutil.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "support/eventually.hpp"
#include "support/output.hpp"

namespace tarvo::users {
namespace {

using testing::FakeConsole;
using Lines = std::vector<std::string>;

// A console that greets and then takes command lines until the client goes.
FakeConsole::Script listening() {
  return [](FakeConsole::Peer& peer) {
    peer.send(testing::kConsoleGreeting);
    while (!peer.read_line().empty()) {
    }
  };
}

class DisconnectExcessTest : public ::testing::Test {
 protected:
  // Each case has addresses of its own (cases run in parallel); the consoles listen on the
  // real port 7505 there.
  std::string address(int k) const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    int index = 0;
    const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    for (int i = 0; i < suite->total_test_count(); ++i) {
      if (suite->GetTestInfo(i) == info) index = i;
    }
    return "127.0.153." + std::to_string(1 + index * 4 + k);
  }
  FakeConsole& console(int k) {
    consoles_.push_back(
        std::make_unique<FakeConsole>(address(k), NODE_MANAGEMENT_PORT, listening()));
    return *consoles_.back();
  }
  // The command lines a console took, once the client has gone.
  static Lines kills(FakeConsole& console, std::size_t expected) {
    testing::eventually([&] { return console.commands().size() >= expected + 1; });
    Lines lines;
    for (const std::string& line : console.commands()) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }
  std::string cut(const std::string& name, int64_t max_allowed,
                  std::vector<ConnectionRecord>& records) {
    ExcessCutOptions options;
    options.pause = [this](double seconds) { pauses_.push_back(seconds); };
    return testing::printed([&] { disconnect_excess(name, max_allowed, records, options); });
  }

  std::vector<std::unique_ptr<FakeConsole>> consoles_;
  std::vector<double> pauses_;
};

TEST_F(DisconnectExcessTest, CutsWhatIsOverTheAllowance) {
  FakeConsole& a = console(0);
  FakeConsole& b = console(1);
  // max 2, A 3 and B 2 (given B first): one kill on A, then one on B.
  std::vector<ConnectionRecord> records{{address(1), 2}, {address(0), 3}};
  EXPECT_EQ(cut("alice", 2, records), "");
  EXPECT_EQ(records[0].node, address(0));  // sorted in place, largest first
  EXPECT_EQ(kills(a, 1), (Lines{"kill alice\n"}));
  EXPECT_EQ(kills(b, 1), (Lines{"kill alice\n"}));
  EXPECT_EQ(pauses_, (std::vector<double>{0.1, 0.1}));
}

TEST_F(DisconnectExcessTest, LargerCountsFirstAndEqualCountsInGivenOrder) {
  FakeConsole& a = console(0);
  FakeConsole& b = console(1);
  FakeConsole& c = console(2);
  // max 3, A 5, B 4: two kills on A (1 left), then three on B; C (equal to B, given after it)
  // gets nothing since nothing is left.
  std::vector<ConnectionRecord> records{{address(1), 4}, {address(2), 4}, {address(0), 5}};
  cut("bob", 3, records);
  EXPECT_EQ(kills(a, 2), (Lines{"kill bob\n", "kill bob\n"}));
  EXPECT_EQ(kills(b, 3), (Lines{"kill bob\n", "kill bob\n", "kill bob\n"}));
  EXPECT_EQ(records[1].node, address(1));
  EXPECT_EQ(c.accepted(), 0);
}

TEST_F(DisconnectExcessTest, NothingToCutOpensNoConnection) {
  FakeConsole& a = console(0);
  FakeConsole& b = console(1);
  std::vector<ConnectionRecord> one_each{{address(0), 1}, {address(1), 1}};
  cut("carol", 1, one_each);
  std::vector<ConnectionRecord> over{{address(0), 4}, {address(1), 0}};
  cut("carol", 0, over);
  cut("carol", -2, over);
  std::vector<ConnectionRecord> none;
  cut("carol", 1, none);
  std::vector<ConnectionRecord> zero{{address(1), 0}};
  cut("carol", 3, zero);
  EXPECT_EQ(a.accepted(), 0);
  EXPECT_EQ(b.accepted(), 0);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(DisconnectExcessTest, FirstFailureEndsTheWalk) {
  FakeConsole& b = console(1);
  // Nothing listens at address(0): refused, and B after it is not handled.
  std::vector<ConnectionRecord> records{{address(0), 5}, {address(1), 3}};
  std::string out = cut("dave", 1, records);
  EXPECT_EQ(out.rfind("Error in disconnect_excess: ", 0), 0u) << out;
  EXPECT_EQ(b.accepted(), 0);
}

TEST_F(DisconnectExcessTest, UnsafeNameSendsNothing) {
  FakeConsole& a = console(0);
  for (const char* name : {"eve\nsignal SIGTERM", "eve status", "", "-eve"}) {
    std::vector<ConnectionRecord> records{{address(0), 3}};
    std::string out = cut(name, 1, records);
    EXPECT_EQ(out.rfind("Error in disconnect_excess: unsafe user name", 0), 0u) << out;
  }
  EXPECT_EQ(a.accepted(), 0);
}

TEST(UserLocks, OneLockPerName) {
  std::shared_ptr<UserLock> first = get_user_lock("lock-a");
  EXPECT_EQ(get_user_lock("lock-a"), first);
  EXPECT_NE(get_user_lock("lock-b"), first);
  first->acquire();
  EXPECT_FALSE(get_user_lock("lock-a")->try_acquire());
  EXPECT_TRUE(get_user_lock("lock-b")->try_acquire());
  first->release();
  EXPECT_THROW(first->release(), std::logic_error);  // more often than it was taken
  EXPECT_TRUE(first->try_acquire());
  first->release();
}

TEST(ShouldThrottleUser, CoolDownCountsFromTheLastCutLetThrough) {
  timeutil::use_manual_clock(1710923400.25);
  EXPECT_FALSE(should_throttle_user("throttle-a"));  // first call
  timeutil::advance(4.5);
  EXPECT_TRUE(should_throttle_user("throttle-a"));  // stores nothing
  EXPECT_FALSE(should_throttle_user("throttle-b"));
  timeutil::advance(0.5);
  EXPECT_FALSE(should_throttle_user("throttle-a"));  // exactly the cool-down: a new cut
  timeutil::advance(3);
  EXPECT_TRUE(should_throttle_user("throttle-a"));
  EXPECT_FALSE(should_throttle_user("throttle-a", 2));
  EXPECT_TRUE(should_throttle_user("throttle-a", 2));
  timeutil::use_system_clock();
}

}  // namespace
}  // namespace tarvo::users
