#include "base/deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <latch>
#include <limits>
#include <thread>

namespace tarvo::deadline {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, WithoutAScopeNothingIsLimited) {
  EXPECT_FALSE(current().has_value());
  EXPECT_FALSE(remaining().has_value());
  EXPECT_FALSE(expired());
  EXPECT_EQ(clamp_seconds(2.5), 2.5);
  EXPECT_TRUE(std::isinf(clamp_seconds(std::numeric_limits<double>::infinity())));
}

TEST(Deadline, ScopesNestAndTheEarliestCounts) {
  {
    Scope outer(500ms);
    ASSERT_TRUE(remaining().has_value());
    EXPECT_LE(*remaining(), 500ms);
    EXPECT_GT(*remaining(), 300ms);
    EXPECT_LE(clamp_seconds(30), 0.5);
    EXPECT_EQ(clamp_seconds(0.1), 0.1);
    EXPECT_LE(clamp_seconds(std::numeric_limits<double>::infinity()), 0.5);
    {
      Scope longer(10s);  // never extends the outer deadline
      EXPECT_LE(*remaining(), 500ms);
      Scope shorter(-1s);  // a negative limit is already over
      EXPECT_TRUE(expired());
      EXPECT_EQ(*remaining(), Clock::duration::zero());
    }
    EXPECT_FALSE(expired());
    EXPECT_GT(*remaining(), 300ms);
  }
  EXPECT_FALSE(remaining().has_value());
}

TEST(Deadline, AnotherThreadBringsItForwardButNeverBack) {
  Scope scope(10s);
  std::shared_ptr<State> state = scope.state();
  state->bring_forward(Clock::now() + 1h);  // later: ignored
  EXPECT_GT(*remaining(), 9s);
  bool seen_elsewhere = true;
  std::thread other([&] {
    seen_elsewhere = current().has_value();  // scopes belong to their thread
    state->stop();
  });
  other.join();
  EXPECT_FALSE(seen_elsewhere);
  EXPECT_TRUE(expired());
  EXPECT_TRUE(state->expired());
}

TEST(Deadline, ASharedStateBoundsEveryThreadThatEntersIt) {
  auto state = std::make_shared<State>(Clock::now() + 10s);
  std::latch entered(1), stopped(1);
  bool before = true, after = false;
  std::thread worker([&] {
    Scope scope(state);
    before = expired();
    entered.count_down();
    stopped.wait();
    after = expired();
  });
  entered.wait();
  state->stop();
  stopped.count_down();
  worker.join();
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace tarvo::deadline
