#include "base/kept_threads.hpp"

#include <gtest/gtest.h>
#include <atomic>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/exec.hpp"

namespace tarvo::exec {
namespace {

using namespace std::chrono_literals;

// What the jobs of a test tell it, waited for by what they say rather than for a time.
struct Board {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread::id> ran_on;
  int arrived = 0;

  void note(std::thread::id id) {
    std::lock_guard lock(mutex);
    ran_on.push_back(id);
    changed.notify_all();
  }
  template <class Done>
  bool wait(Done done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, done);
  }
};

TEST(KeptThreads, AJobAfterAnotherRunsOnAThreadLeftIdleAndEachDropsWhatItHeld) {
  Board board;
  auto held = std::make_shared<int>(1);
  run_on_kept_thread([&board, held] { board.note(std::this_thread::get_id()); });
  std::weak_ptr<int> first = held;
  held.reset();
  ASSERT_TRUE(board.wait([&] { return board.ran_on.size() == 1; }));
  // Its thread drops it, then waits idle for the next job.
  for (int i = 0; i < 10000 && (!first.expired() || idle_kept_threads() == 0); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(first.expired());
  ASSERT_GE(idle_kept_threads(), 1u);
  const std::size_t threads = kept_threads();
  std::weak_ptr<int> watch;
  {
    auto second = std::make_shared<int>(2);
    watch = second;
    run_on_kept_thread([&board, second] { board.note(std::this_thread::get_id()); });
  }
  ASSERT_TRUE(board.wait([&] { return board.ran_on.size() == 2; }));
  // It went to an idle thread: no thread was started for it (idle ones may have ended since).
  EXPECT_LE(kept_threads(), threads);
  for (int i = 0; i < 10000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

TEST(KeptThreads, JobsThatWaitForEachOtherEachGetAThread) {
  // A keeper that queued jobs behind busy threads would leave these waiting for ever.
  constexpr int kJobs = 40;
  Board board;
  for (int i = 0; i < kJobs; ++i) {
    run_on_kept_thread([&board] {
      std::unique_lock lock(board.mutex);
      ++board.arrived;
      board.changed.notify_all();
      board.changed.wait_for(lock, 30s, [&] { return board.arrived == kJobs; });
      board.ran_on.push_back(std::this_thread::get_id());
      board.changed.notify_all();
    });
  }
  ASSERT_TRUE(board.wait([&] { return board.ran_on.size() == kJobs; }));
  std::sort(board.ran_on.begin(), board.ran_on.end());
  EXPECT_EQ(std::unique(board.ran_on.begin(), board.ran_on.end()), board.ran_on.end());
}

TEST(KeptThreads, ABoundedRunFreesWhatItsFinishedTasksHeldBeforeItReturns) {
  // The three workers count at once: the count is atomic.
  auto held = std::make_shared<std::atomic<int>>(0);
  std::vector<std::function<void()>> tasks(6, [held] { ++*held; });
  run_bounded(3, std::move(tasks));
  EXPECT_EQ(*held, 6);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace tarvo::exec
