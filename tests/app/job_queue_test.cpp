#include "app/job_queue.hpp"

#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "support/temp_root.hpp"

namespace tarvo::app {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// Jobs block on a gate until the test opens it.
class Gate {
 public:
  void wait() { opened_.wait(); }
  void open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

class JobQueueTest : public testing::TempRootTest {
 protected:
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  void TearDown() override { log::reset_for_tests(); }
  std::string log_text() const { return root_.read("/panel.log"); }
};

TEST(JobKey, GivenKeyThenNameThenJob) {
  EXPECT_EQ(job_key("delete_node_3", "task"), "delete_node_3");
  EXPECT_EQ(job_key("", "reenable_users"), "reenable_users");
  EXPECT_EQ(job_key("", ""), "job");
}

TEST_F(JobQueueTest, KeyIsRefusedWhilePendingOrRunning) {
  JobQueue queue;
  Gate gate;
  std::atomic<int> runs = 0;
  auto job = [&] {
    ++runs;
    gate.wait();
  };
  EXPECT_TRUE(queue.submit("tick", job));
  EXPECT_FALSE(queue.submit("tick", job));  // pending
  EXPECT_EQ(queue.queued(), 1u);
  EXPECT_EQ(queue.pending(), std::set<std::string>{"tick"});

  queue.start(2);
  ASSERT_TRUE(eventually([&] { return queue.inflight().count("tick") == 1; }));
  EXPECT_TRUE(queue.pending().empty());
  EXPECT_FALSE(queue.submit("tick", job));  // running
  EXPECT_TRUE(queue.submit("other", [] {}));

  gate.open();
  ASSERT_TRUE(eventually([&] { return queue.inflight().empty(); }));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(queue.submit("tick", [&] { ++runs; }));  // free again once ended
  ASSERT_TRUE(eventually([&] { return runs == 2; }));
}

TEST_F(JobQueueTest, OneWorkerRunsInArrivalOrder) {
  JobQueue queue;
  std::mutex mutex;
  std::vector<std::string> order;
  for (std::string key : {"c", "a", "b", "d"}) {
    queue.submit(key, [&, key] {
      std::lock_guard lock(mutex);
      order.push_back(key);
    });
  }
  queue.start(1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 4;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "d"}));
}

TEST_F(JobQueueTest, FailureIsLoggedOnceAndFreesTheKey) {
  JobQueue queue;
  queue.start(1);
  std::atomic<int> runs = 0;
  auto failing = [&] {
    ++runs;
    throw std::runtime_error("node 4 unreachable");
  };
  ASSERT_TRUE(queue.submit("check_nodes_health", failing));
  ASSERT_TRUE(eventually([&] { return runs == 1 && queue.inflight().empty(); }));
  EXPECT_TRUE(queue.submit("check_nodes_health", failing));
  ASSERT_TRUE(eventually([&] { return runs == 2 && queue.inflight().empty(); }));
  EXPECT_EQ(log_text(),
            "Worker execution failed: node 4 unreachable (job \"check_nodes_health\")\n"
            "Worker execution failed: node 4 unreachable (job \"check_nodes_health\")\n");
}

TEST_F(JobQueueTest, FiveRunAtOnceAndTheSixthWaitsForAFreeWorker) {
  JobQueue queue;
  queue.start(NUM_WORKERS);
  std::vector<Gate> gates(6);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(queue.submit("job" + std::to_string(i), [&gates, i] { gates[i].wait(); }));
  }
  ASSERT_TRUE(eventually([&] { return queue.inflight().size() == 5; }));
  EXPECT_EQ(queue.pending(), std::set<std::string>{"job5"});
  gates[2].open();
  ASSERT_TRUE(eventually([&] { return queue.inflight().count("job5") == 1; }));
  EXPECT_EQ(queue.inflight().count("job2"), 0u);
  for (int i : {0, 1, 3, 4, 5}) gates[i].open();
  ASSERT_TRUE(eventually([&] { return queue.inflight().empty(); }));
}

TEST_F(JobQueueTest, EveryJobRunsInsideItsOwnContext) {
  std::atomic<int> opened = 0;
  std::atomic<int> closed = 0;
  JobQueue queue([&](const JobQueue::Job& job) {
    ++opened;
    struct Close {
      std::atomic<int>& count;
      ~Close() { ++count; }
    } close{closed};
    job();
  });
  queue.start(2);
  queue.submit("a", [] {});
  queue.submit("b", [] { throw std::runtime_error("bad row"); });
  ASSERT_TRUE(eventually([&] { return closed == 2 && queue.inflight().empty(); }));
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(log_text(), "Worker execution failed: bad row (job \"b\")\n");
}

TEST_F(JobQueueTest, StopLetsTheRunningJobEndAndDropsTheRest) {
  JobQueue queue;
  queue.start(1);
  Gate gate;
  std::atomic<bool> first_done = false;
  std::atomic<bool> second_ran = false;
  queue.submit("first", [&] {
    gate.wait();
    first_done = true;
  });
  ASSERT_TRUE(eventually([&] { return queue.inflight().count("first") == 1; }));
  queue.submit("second", [&] { second_ran = true; });
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate.open();
  });
  queue.stop();
  opener.join();
  EXPECT_TRUE(first_done);
  EXPECT_FALSE(second_ran);
  EXPECT_TRUE(queue.pending().empty());
  EXPECT_FALSE(queue.submit("third", [] {}));
  EXPECT_THROW(queue.start(1), std::logic_error);
}

TEST_F(JobQueueTest, DirectLoopLogsEveryFailedPassAndStops) {
  StopFlag stop;
  std::atomic<int> passes = 0;
  auto tick = [&] {
    if (++passes == 3) stop.request();
    throw std::runtime_error("lock busy");
  };
  auto started = std::chrono::steady_clock::now();
  run_direct_loop("update_traffic_and_status", tick, 0.01, stop);
  EXPECT_EQ(passes, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);  // two pauses before the third
  std::string line = "update_traffic_and_status direct loop failed: lock busy\n";
  EXPECT_EQ(log_text(), line + line + line);

  // A stop asked during the pause ends the loop at once.
  StopFlag long_pause;
  std::thread loop([&] {
    run_direct_loop(
        "x", [] {}, 60, long_pause);
  });
  long_pause.request();
  loop.join();
  EXPECT_TRUE(long_pause.requested());
}

}  // namespace
}  // namespace tarvo::app
