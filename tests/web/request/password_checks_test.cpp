#include "web/request/password_checks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace tarvo::web {
namespace {

// A check that holds its worker until released.
class HeldChecks {
 public:
  explicit HeldChecks(PasswordChecks& checks) : checks_(checks) {}
  ~HeldChecks() { release(); }

  // Starts a check on the shared lane from a thread of its own, for a client of its own; it
  // stays admitted until release().
  void start() {
    runs_.push_back(std::async(std::launch::async, [this, client = runs_.size()] {
      return checks_.shared("held-" + std::to_string(client), 0, [this] {
        ++running_;
        release_.wait();
        return true;
      });
    }));
  }
  int running() const { return running_; }
  void release() {
    if (!released_.exchange(true)) release_.count_down();
  }
  // The answers of every check started, once they are released.
  std::vector<std::optional<bool>> answers() {
    release();
    std::vector<std::optional<bool>> out;
    for (auto& run : runs_) out.push_back(run.get());
    return out;
  }

 private:
  PasswordChecks& checks_;
  std::latch release_{1};
  std::atomic<bool> released_{false};
  std::atomic<int> running_{0};
  std::vector<std::future<std::optional<bool>>> runs_;
};

// Checks posted on the shared lane from threads of their own, each for its client and standing;
// the clients whose checks ran, in the order they ran.
class OrderedPosts {
 public:
  explicit OrderedPosts(PasswordChecks& checks) : checks_(checks) {}
  std::future<std::optional<bool>> operator()(const std::string& client, int standing) {
    return std::async(std::launch::async, [this, client, standing] {
      return checks_.shared(client, standing, [this, client] {
        std::lock_guard lock(lock_);
        order_.push_back(client);
        return true;
      });
    });
  }
  std::vector<std::string> order() {
    std::lock_guard lock(lock_);
    return order_;
  }

 private:
  PasswordChecks& checks_;
  std::mutex lock_;
  std::vector<std::string> order_;
};

// How many checks the shared lane takes while every worker is held: the running ones, and the
// waiting ones as long as neither the count nor the work they stand for is over its limit.
TEST(PasswordChecks, TheSharedLaneRefusesAtOnceWhatWouldWaitTooLong) {
  struct Case {
    PasswordCheckLimits limits;
    std::size_t taken;  // running + waiting
  };
  const Case cases[] = {
      // 10 s a check: nothing may wait.
      {{.workers = 1, .queue_seconds = 1, .max_waiting = 4, .cost_seconds = 10}, 1},
      // Half a second on 2 workers: 4 waiting checks make 1 s of work, a fifth more.
      {{.workers = 2, .queue_seconds = 1, .max_waiting = 10, .cost_seconds = 0.5}, 2 + 4},
      // Cheap checks: the count of waiting ones is the bound.
      {{.workers = 2, .queue_seconds = 1, .max_waiting = 3, .cost_seconds = 0.001}, 2 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    PasswordChecks checks(c.limits);
    HeldChecks held(checks);
    for (std::size_t i = 0; i < c.taken; ++i) {
      held.start();
      ASSERT_TRUE(testing::eventually([&] { return checks.pending() == i + 1; }));
    }
    ASSERT_TRUE(
        testing::eventually([&] { return held.running() == static_cast<int>(c.limits.workers); }));

    // Refused at once: a check that waited instead would wait for the held ones.
    std::atomic<bool> ran{false};
    auto probe = std::async(std::launch::async,
                            [&] { return checks.shared("probe", 0, [&] { return ran = true; }); });
    if (probe.wait_for(std::chrono::seconds(30)) != std::future_status::ready) held.release();
    EXPECT_EQ(probe.get(), std::nullopt);
    EXPECT_FALSE(ran);
    // A trusted client's check does not wait for the lane.
    EXPECT_TRUE(checks.own([] { return true; }));

    for (const auto& answer : held.answers()) EXPECT_EQ(answer, true);
    EXPECT_EQ(checks.pending(), 0u);
    EXPECT_EQ(checks.shared("after", 0, [] { return false; }), false);
  }
}

// Fair between clients: a client has one check waiting at most; the waiting check of the lowest
// standing runs first, and one of a lower standing takes the place of the highest waiting one
// when no more may wait.
TEST(PasswordChecks, EachClientWaitsOnceAndTheLowestStandingGoesFirst) {
  PasswordChecks checks({.workers = 1, .queue_seconds = 100, .max_waiting = 2, .cost_seconds = 1});
  HeldChecks held(checks);
  held.start();
  ASSERT_TRUE(testing::eventually([&] { return held.running() == 1; }));
  // Each post below waits at most until the held check is released, before the test ends.
  OrderedPosts post(checks);
  auto flooder = post("198.51.100.1", 5);
  EXPECT_TRUE(testing::eventually([&] { return checks.pending() == 2; }));
  EXPECT_EQ(post("198.51.100.1", 5).get(), std::nullopt);  // its second waiting check
  auto other = post("198.51.100.2", 3);
  EXPECT_TRUE(testing::eventually([&] { return checks.pending() == 3; }));
  EXPECT_EQ(post("198.51.100.3", 9).get(), std::nullopt);  // full, and it stands highest
  auto fresh = post("203.0.113.5", 0);
  EXPECT_EQ(flooder.get(), std::nullopt);  // its place went to the fresh client
  EXPECT_TRUE(testing::eventually([&] { return checks.pending() == 3; }));
  EXPECT_EQ(post("198.51.100.4", 3).get(), std::nullopt);  // ties keep their places

  held.release();
  EXPECT_EQ(fresh.get(), true);
  EXPECT_EQ(other.get(), true);
  EXPECT_EQ(post.order(), (std::vector<std::string>{"203.0.113.5", "198.51.100.2"}));
  EXPECT_EQ(checks.pending(), 0u);
}

// Fair between networks first: a check ranks by the checks that its client's widest network (an
// IPv6 /32, an IPv4 /24) has on the lane, so a flood from a new /48 for every check, each with a
// clean record, gives its places to a newcomer from any other network, whatever that one's
// standing, and the newcomer of the least busy network runs first.
TEST(PasswordChecks, ANetworkWithManyChecksGivesWayToOneWithFew) {
  PasswordChecks checks({.workers = 1, .queue_seconds = 100, .max_waiting = 4, .cost_seconds = 1});
  HeldChecks held(checks);
  held.start();
  ASSERT_TRUE(testing::eventually([&] { return held.running() == 1; }));
  OrderedPosts post(checks);
  std::vector<std::future<std::optional<bool>>> flood;
  for (int n = 1; n <= 4; ++n) {
    flood.push_back(post("2001:db8:" + std::to_string(n) + "::/64", 0));
    ASSERT_TRUE(testing::eventually([&] { return checks.pending() == 1u + n; }));
  }
  EXPECT_EQ(post("2001:db8:5::/64", 0).get(), std::nullopt);  // its network has the most
  auto failing = post("198.51.100.7", 5);
  EXPECT_EQ(flood[3].get(), std::nullopt);  // the newest of the busiest network went
  auto fresh = post("3fff:0:2:1::/64", 0);
  EXPECT_EQ(flood[2].get(), std::nullopt);
  EXPECT_EQ(checks.pending(), 5u);

  held.release();
  EXPECT_EQ(fresh.get(), true);
  EXPECT_EQ(failing.get(), true);
  EXPECT_EQ(flood[0].get(), true);
  EXPECT_EQ(flood[1].get(), true);
  EXPECT_EQ(post.order(), (std::vector<std::string>{"3fff:0:2:1::/64", "198.51.100.7",
                                                    "2001:db8:1::/64", "2001:db8:2::/64"}));
  EXPECT_EQ(checks.pending(), 0u);
}

// A standing is read when checks are compared: a waiting check whose client's failures grew
// while it waited (a flood's early post) gives its place to a newcomer that stands lower now.
TEST(PasswordChecks, AWaitingChecksStandingIsReadAnewWhenItIsCompared) {
  PasswordChecks checks({.workers = 1, .queue_seconds = 100, .max_waiting = 1, .cost_seconds = 1});
  HeldChecks held(checks);
  held.start();
  ASSERT_TRUE(testing::eventually([&] { return held.running() == 1; }));
  std::atomic<int> failures{0};
  auto flooder = std::async(std::launch::async, [&] {
    return checks.shared(
        "2001:db8:1:1::/64", [&] { return failures.load(); }, [] { return true; });
  });
  EXPECT_TRUE(testing::eventually([&] { return checks.pending() == 2; }));
  EXPECT_EQ(checks.shared("203.0.113.5", 0, [] { return true; }), std::nullopt);  // a tie
  failures = 100;
  auto fresh = std::async(std::launch::async,
                          [&] { return checks.shared("203.0.113.5", 0, [] { return true; }); });
  EXPECT_EQ(flooder.get(), std::nullopt);
  held.release();
  EXPECT_EQ(fresh.get(), true);
  EXPECT_EQ(checks.pending(), 0u);
}

TEST(PasswordChecks, TheCostFollowsTheChecksMeasured) {
  PasswordCheckLimits one_worker;
  one_worker.workers = 1;
  PasswordChecks checks(one_worker);
  EXPECT_EQ(checks.cost(), INITIAL_PASSWORD_CHECK_SECONDS);
  // The check's own work is what is measured here: it takes a known time.
  EXPECT_EQ(checks.shared("a", 0,
                          [] {
                            std::this_thread::sleep_for(std::chrono::milliseconds(400));
                            return true;
                          }),
            true);
  EXPECT_GE(checks.cost(), INITIAL_PASSWORD_CHECK_SECONDS + 0.2 * (0.4 - 0.125) - 1e-9);
  checks.own([] { return false; });  // a quick one pulls it back down
  EXPECT_LT(checks.cost(), INITIAL_PASSWORD_CHECK_SECONDS + 0.2 * (0.4 - 0.125));
  // An exception of a check reaches its caller and leaves the lane as it was.
  EXPECT_THROW(checks.shared("a", 0, []() -> bool { throw std::runtime_error("broken"); }),
               std::runtime_error);
  EXPECT_EQ(checks.pending(), 0u);
}

}  // namespace
}  // namespace tarvo::web
