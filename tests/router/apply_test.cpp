// The router apply: the default answer until the build is wired in, the body that replaces it,
// and the lock that keeps two applies from interleaving.
#include "router/apply.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::router {
namespace {

class RoutingApplyTest : public ::testing::Test {
 protected:
  void TearDown() override { set_routing_apply_body({}); }
  db::Database db_{db::Options{}};
};

TEST_F(RoutingApplyTest, AnswersTrueUntilABodyIsSetAndPassesTheFlagOn) {
  EXPECT_EQ(routing_apply_and_reload(db_), RoutingApplyResult(true, std::nullopt));
  std::vector<bool> forced;
  set_routing_apply_body([&](db::Database&, bool force) {
    forced.push_back(force);
    return RoutingApplyResult(false, "sing-box check failed");
  });
  EXPECT_EQ(routing_apply_and_reload(db_), RoutingApplyResult(false, "sing-box check failed"));
  EXPECT_EQ(routing_apply_and_reload(db_, true).first, false);
  EXPECT_EQ(forced, (std::vector<bool>{false, true}));
  set_routing_apply_body({});
  EXPECT_EQ(routing_apply_and_reload(db_), RoutingApplyResult(true, std::nullopt));
}

TEST_F(RoutingApplyTest, TwoAppliesNeverRunAtOnceAndTheLockIsReentrant) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  set_routing_apply_body([&](db::Database&, bool) {
    int now = ++inside;
    most = std::max(most.load(), now);
    // The body may take the lock again (an apply that applies once more).
    std::lock_guard again(routing_apply_lock());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inside;
    return RoutingApplyResult(true, std::nullopt);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { routing_apply_and_reload(db_); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

TEST_F(RoutingApplyTest, ReloadFollowsAnOkBodyWithTheLockReleased) {
  std::vector<bool> reloads;
  bool lock_free_in_reload = false;
  bool reload_answer = true;
  RoutingApplyResult body_answer(true, std::nullopt);
  set_routing_apply_body([&](db::Database&, bool) { return body_answer; },
                         [&](bool force) {
                           reloads.push_back(force);
                           std::thread([&] {
                             lock_free_in_reload = routing_apply_lock().try_lock();
                             if (lock_free_in_reload) routing_apply_lock().unlock();
                           }).join();
                           return reload_answer;
                         });
  EXPECT_EQ(routing_apply_and_reload(db_, true), RoutingApplyResult(true, std::nullopt));
  EXPECT_TRUE(lock_free_in_reload);
  reload_answer = false;
  EXPECT_EQ(routing_apply_and_reload(db_), RoutingApplyResult(false, "sing-box reload failed"));
  // A refused body answers for itself: nothing is reloaded.
  body_answer = {false, "sing-box check failed"};
  EXPECT_EQ(routing_apply_and_reload(db_), body_answer);
  EXPECT_EQ(reloads, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace tarvo::router
