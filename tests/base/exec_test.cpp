#include "base/exec.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/deadline.hpp"
#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "support/heap_in_use.hpp"

namespace tarvo::exec {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it (or a safety time-out passes).
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return open; });
  }
};

TEST(ThreadPool, ReturnsResultsAndExceptions) {
  ThreadPool pool(3);
  auto sum = pool.submit([] { return 40 + 2; });
  auto bad = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(sum.get(), 42);
  EXPECT_THROW(bad.get(), std::runtime_error);
  EXPECT_THROW(ThreadPool(0), std::invalid_argument);
}

TEST(ThreadPool, ShutdownFinishesOrDropsQueuedJobs) {
  for (auto mode : {ThreadPool::Shutdown::finish_queued, ThreadPool::Shutdown::drop_queued}) {
    ThreadPool pool(1);
    auto gate = std::make_shared<Gate>();
    auto blocker = pool.submit([gate] { gate->wait(); });
    std::vector<std::future<int>> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(pool.submit([i] { return i; }));
    while (pool.queued() != 3) std::this_thread::yield();
    std::thread opener([gate] {
      std::this_thread::sleep_for(20ms);
      gate->release();
    });
    pool.shutdown(mode);
    opener.join();
    blocker.get();  // a running job always finishes
    for (int i = 0; i < 3; ++i) {
      if (mode == ThreadPool::Shutdown::finish_queued) {
        EXPECT_EQ(queued[i].get(), i);
      } else {
        EXPECT_THROW(queued[i].get(), std::future_error);
      }
    }
    EXPECT_THROW(pool.submit([] {}), std::runtime_error);
  }
}

// Jobs that keep the queue from ever emptying (each one queues the next of its chain, and two
// chains run): what the queue holds afterwards is what still waits, not every job it ran.
TEST(ThreadPool, AQueueThatNeverEmptiesHoldsOnlyTheWaitingJobs) {
  ThreadPool pool(1);
  constexpr int kJobs = 300000;
  std::atomic<int> ran{0};
  std::function<void()> chain = [&] {
    if (ran.fetch_add(1) + 2 < kJobs) pool.post(chain);
  };
  pool.submit([] {}).get();
  const std::size_t before = testing::heap_in_use();
  pool.post(chain);
  pool.post(chain);
  while (ran.load() < kJobs - 1 || pool.queued() > 0) std::this_thread::sleep_for(1ms);
  pool.submit([] {}).get();
  EXPECT_LT(testing::heap_in_use(), before + 1024 * 1024) << "after " << ran.load() << " jobs";
}

TEST(RunBounded, NeverRunsMoreThanTheLimit) {
  constexpr std::size_t kLimit = 3;
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  std::mutex mutex;
  std::condition_variable reached;
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 12; ++i) {
    tasks.emplace_back([&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      {
        // Hold on until the limit has been reached once, so a pool that runs fewer at once
        // than allowed is caught too.
        std::unique_lock lock(mutex);
        if (most.load() >= static_cast<int>(kLimit)) reached.notify_all();
        reached.wait_for(lock, 5s, [&] { return most.load() >= static_cast<int>(kLimit); });
      }
      std::this_thread::sleep_for(1ms);
      --running;
    });
  }
  auto reports = run_bounded(kLimit, std::move(tasks));
  EXPECT_EQ(most.load(), static_cast<int>(kLimit));
  ASSERT_EQ(reports.size(), 12u);
  for (const auto& r : reports) EXPECT_EQ(r.outcome, Outcome::ok);
  EXPECT_THROW(run_bounded(0, {}), std::invalid_argument);
}

TEST(RunBounded, ReportsAFailingTaskAndRunsTheOthers) {
  std::atomic<int> ran = 0;
  std::vector<std::function<void()>> tasks = {
      [&] { ++ran; },
      [] { throw std::runtime_error("node unreachable"); },
      [] { throw 7; },
      [&] { ++ran; },
  };
  auto reports = run_bounded(1, std::move(tasks));
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(reports[0].outcome, Outcome::ok);
  EXPECT_EQ(reports[1].outcome, Outcome::failed);
  EXPECT_EQ(reports[1].error, "node unreachable");
  EXPECT_EQ(reports[2].outcome, Outcome::failed);
  EXPECT_EQ(reports[2].error, "unknown exception");
  EXPECT_EQ(reports[3].outcome, Outcome::ok);
}

TEST(RunBounded, StopsWaitingForATaskOverItsBudget) {
  auto gate = std::make_shared<Gate>();
  std::vector<std::function<int()>> tasks = {
      [gate] {
        gate->wait();
        return 1;
      },
      [] { return 2; },
      [] { return 3; },
  };
  auto start = std::chrono::steady_clock::now();
  // One at a time: the tasks behind the stuck one still run once its budget is spent.
  auto results = run_bounded_values(1, std::move(tasks), 100ms);
  auto waited = std::chrono::steady_clock::now() - start;
  gate->release();
  EXPECT_LT(waited, 5s);
  EXPECT_GE(waited, 100ms);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].outcome, Outcome::timed_out);
  EXPECT_FALSE(results[0].value);
  EXPECT_EQ(results[1].outcome, Outcome::ok);
  EXPECT_EQ(results[1].value, 2);
  EXPECT_EQ(results[2].value, 3);
}

TEST(RunBounded, TasksRunUnderTheCallersDeadline) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::function<bool()>> unbounded = {[] { return !deadline::current(); }};
  EXPECT_EQ(run_bounded_values(1, std::move(unbounded))[0].value, true);

  {
    deadline::Scope outer(30s);
    deadline::Scope inner(200ms);
    std::vector<std::function<Clock::duration()>> tasks(2, [] {
      auto start = Clock::now();
      proc::run({"sleep", "5"});
      return Clock::now() - start;
    });
    for (const auto& result : run_bounded_values(2, std::move(tasks))) {
      ASSERT_TRUE(result.value);
      EXPECT_LT(*result.value, 800ms);
    }
  }
  // The workers' threads are kept for later runs: none of them stands under those deadlines.
  std::vector<std::function<bool()>> later(4, [] { return !deadline::current(); });
  for (const auto& result : run_bounded_values(4, std::move(later))) EXPECT_EQ(result.value, true);
}

TEST(Timer, RunsOnceAfterTheDelay) {
  std::promise<void> done;
  auto start = std::chrono::steady_clock::now();
  Timer timer(30ms, [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_TRUE(timer.fired());
  EXPECT_FALSE(timer.cancel());
}

TEST(Timer, CancelledTimerNeverRuns) {
  std::atomic<bool> ran = false;
  auto start = std::chrono::steady_clock::now();
  {
    Timer timer(1h, [&] { ran = true; });
    EXPECT_TRUE(timer.cancel());
    EXPECT_FALSE(timer.cancel());
  }  // the destructor joins the timer thread, which must wake at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(ran.load());
  {
    Timer dropped(1h, [&] { ran = true; });
  }  // destroying cancels too
  EXPECT_FALSE(ran.load());
}

TEST(KeyLocks, ExcludesPerKeyOnly) {
  KeyLocks locks;
  auto held = locks.lock("node-1");
  std::atomic<bool> other_key = false;
  std::atomic<bool> same_key = false;
  std::thread a([&] {
    auto g = locks.lock("node-2");
    other_key = true;
  });
  a.join();  // would hang if different keys excluded each other
  EXPECT_TRUE(other_key.load());

  std::thread b([&] {
    auto g = locks.lock("node-1");
    same_key = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(same_key.load());  // still waiting for the holder
  held.unlock();
  b.join();
  EXPECT_TRUE(same_key.load());
  EXPECT_EQ(locks.size(), 0u);  // no entry left once nobody holds or waits
}

TEST(KeyLocks, GuardsMoveAndReleaseOnce) {
  KeyLocks locks;
  auto first = locks.lock("k");
  KeyLocks::Guard moved = std::move(first);
  first.unlock();  // moved-from: nothing to release
  EXPECT_EQ(locks.size(), 1u);
  moved = locks.lock("other");  // releases "k" first
  EXPECT_EQ(locks.size(), 1u);
  auto again = locks.lock("k");  // free again
  EXPECT_EQ(locks.size(), 2u);
}

class TtlCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { timeutil::use_manual_clock(1700000000); }
  void TearDown() override { timeutil::use_system_clock(); }
};

TEST_F(TtlCacheTest, EntriesExpireWhenTheClockMoves) {
  TtlCache<std::string, int> cache(60);
  cache.put("a", 1);
  cache.put("b", 2, 5);
  timeutil::advance(4.9);
  EXPECT_EQ(cache.get("b"), 2);
  timeutil::advance(0.1);
  EXPECT_EQ(cache.get("b"), std::nullopt);  // exactly at its time to live
  EXPECT_EQ(cache.get("a"), 1);
  cache.put("a", 3);  // replacing renews the time to live
  timeutil::advance(59);
  EXPECT_EQ(cache.get("a"), 3);
  EXPECT_EQ(cache.size(), 1u);
  timeutil::advance(1);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.get("missing"), std::nullopt);
}

TEST_F(TtlCacheTest, EraseReportsOnlyLiveEntries) {
  TtlCache<std::string, std::string> cache(10);
  cache.put("x", "1");
  cache.put("y", "2");
  EXPECT_TRUE(cache.erase("x"));
  EXPECT_FALSE(cache.erase("x"));
  timeutil::advance(10);
  EXPECT_FALSE(cache.erase("y"));
  cache.put("z", "3");
  cache.clear();
  EXPECT_EQ(cache.get("z"), std::nullopt);
}

}  // namespace
}  // namespace tarvo::exec
