#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "base/exec.hpp"
#include "base/kept_threads.hpp"
#include "base/log.hpp"
#include "base/stoppable_thread.hpp"
#include "support/eventually.hpp"
#include "support/temp_root.hpp"

namespace tarvo::exec {
namespace {

using tarvo::testing::eventually;

class GuardedTest : public tarvo::testing::TempRootTest {
 protected:
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  void TearDown() override { log::reset_for_tests(); }
  std::string log_text() const { return root_.read("/panel.log"); }
  bool logged(const std::string& line) const {
    return log_text().find(line + "\n") != std::string::npos;
  }
};

// What a job met: an error whose text holds a name of bad bytes and a line break.
[[noreturn]] void fail_on_a_bad_name() {
  throw std::runtime_error("no such user: ev9\xff\xfe\xc0\xaf\nnext line");
}
const char* const kShownError =
    "[std::runtime_error: no such user: ev9\\xff\\xfe\\xc0\\xaf\\nnext line]";

// Every kind of thread top logs the error as one line naming the job, and the thread (or its
// pool) takes its next job.
TEST_F(GuardedTest, EveryThreadTopLogsOneLineNamingTheJobAndGoesOn) {
  run_guarded("reenable_users", fail_on_a_bad_name);
  run_guarded("sweep", [] { throw 42; });
  EXPECT_TRUE(logged(std::string("reenable_users failed ") + kShownError));
  EXPECT_TRUE(logged("sweep failed: unknown exception"));

  std::atomic<int> after{0};
  start_detached("global sync", [&] {
    ++after;
    fail_on_a_bad_name();
  });
  EXPECT_TRUE(eventually([&] { return logged(std::string("global sync failed ") + kShownError); }));

  run_on_kept_thread(fail_on_a_bad_name);
  EXPECT_TRUE(
      eventually([&] { return logged(std::string("kept thread job failed ") + kShownError); }));
  run_on_kept_thread([&] { ++after; });  // the thread it may reuse goes on

  StoppableThread worker;
  worker.start(fail_on_a_bad_name, "node ping");
  EXPECT_TRUE(eventually([&] { return logged(std::string("node ping failed ") + kShownError); }));

  ThreadPool pool(1);
  pool.post(fail_on_a_bad_name);
  pool.post([&] { ++after; });
  {
    Timer timer(std::chrono::milliseconds(1), fail_on_a_bad_name);
    EXPECT_TRUE(eventually([&] { return logged(std::string("timer failed ") + kShownError); }));
  }
  EXPECT_TRUE(eventually([&] { return after == 3; }));
  EXPECT_TRUE(logged(std::string("background job failed ") + kShownError));
  // One record, one line: no line of its own for the exception's text.
  EXPECT_EQ(log_text().find("\nnext line"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::exec
