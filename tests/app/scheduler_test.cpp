/*
 * Drives the scheduler by a manual clock: a test adds jobs, moves the clock and calls run_due(),
 * whose result is the number of runs handed to the pool, not of runs done. The runs happen on pool
 * threads, so a test drains the pool before it reads a counter. The cases settle how late,
 * overlapping, paused and replaced runs are treated, how daily times are found across zone
 * changes, and how bad settings fall back. Only the last test leaves the dispatching to the
 * scheduler's own thread.
 */
#include "app/scheduler.hpp"

#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "support/temp_root.hpp"

namespace tarvo::app {
namespace {

using namespace std::chrono_literals;

// Epoch seconds of a UTC date-time.
double utc(int year, int month, int day, int hour, int minute) {
  // Zeroed first, so the seconds are 0. struct tm counts years from 1900 and months from 0:
  // December 2026 is tm_year 126 and tm_mon 11.
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // timegm reads the fields as UTC; mktime would use the machine's own zone and shift the expected
  // times.
  return static_cast<double>(::timegm(&tm));
}

using testing::eventually;

class SchedulerTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    log::setup_panel_log(root_.path("/panel.log"));
    timeutil::use_manual_clock(T0);
  }
  void TearDown() override {
    timeutil::use_system_clock();
    log::reset_for_tests();
  }
  std::string log_text() const { return root_.read("/panel.log"); }
  // Waits until every run handed to the one-thread pool has ended.
  void drain() {
    // The pool has one thread and takes tasks in turn, so an empty task ends only after those
    // queued before it. On a pool of two threads this would prove nothing about a run still going
    // on.
    pool_.submit([] {}).wait();
  }
  std::function<void()> counter() {
    return [this] { ++runs_; };
  }

  static constexpr double T0 = 1797811200;  // 2026-12-21 00:00 UTC
  exec::ThreadPool pool_{1};
  std::atomic<int> runs_ = 0;
};

TEST_F(SchedulerTest, IntervalRunsOnePeriodAfterAddingWithinTheJitter) {
  Scheduler scheduler(pool_);
  scheduler.add_job("plain", counter(), IntervalTrigger{12});
  scheduler.add_job("jittered", counter(), IntervalTrigger{12, 1});
  EXPECT_EQ(scheduler.next_run_time("plain"), T0 + 12);
  EXPECT_EQ(scheduler.run_due(), 0u);  // nothing at the moment of adding

  bool jitter_seen = false;
  for (int k = 1; k <= 30; ++k) {
    double due = T0 + 12 * k;
    // The jitter is added to the fixed grid and does not build up: in round 2 the run falls
    // between 24 and 25 s, however late the first one was.
    double fire = *scheduler.next_run_time("jittered");
    ASSERT_GE(fire, due);
    ASSERT_LE(fire, due + 1);
    jitter_seen |= fire > due;
    timeutil::advance(due - timeutil::now());
    EXPECT_EQ(scheduler.run_due(), 1u);  // plain only, unless the jitter is 0
    timeutil::advance(1);
    EXPECT_EQ(scheduler.run_due(), 1u);  // now the jittered one too
    // Ended before the next round, or a run still going on would make the next one be skipped.
    drain();
  }
  EXPECT_TRUE(jitter_seen);
  EXPECT_EQ(runs_, 60);
}

TEST_F(SchedulerTest, RunsMissedDuringAStallBecomeOne) {
  Scheduler scheduler(pool_);
  scheduler.add_job("stats", counter(), IntervalTrigger{5});
  timeutil::advance(23);  // due at 5, 10, 15 and 20
  EXPECT_EQ(scheduler.run_due(), 1u);
  drain();
  EXPECT_EQ(runs_, 1);
  // Counted on from the due times, not from the late run: 25, not 23 + 5 = 28.
  EXPECT_EQ(scheduler.next_run_time("stats"), T0 + 25);
}

// The two steps close in on the limit from both sides: 661 s is 61 s after the due time 600 and
// too late, 1259 s is 59 s after 1200 and in time. A skipped run still moves the job on to its
// next due time.
TEST_F(SchedulerTest, RunLaterThanTheGraceTimeIsSkipped) {
  Scheduler scheduler(pool_);
  scheduler.add_job("sync", counter(), IntervalTrigger{600});
  timeutil::advance(600 + 61);
  EXPECT_EQ(scheduler.run_due(), 0u);
  EXPECT_EQ(scheduler.next_run_time("sync"), T0 + 1200);
  EXPECT_NE(log_text().find("Run of job \"sync\" skipped: 61 s late"), std::string::npos);
  timeutil::advance(T0 + 1200 + 59 - timeutil::now());
  EXPECT_EQ(scheduler.run_due(), 1u);  // 59 s late is still in time
  drain();
  EXPECT_EQ(runs_, 1);
}

// The lateness is weighed a second time when the pool gets to the run: handed over in time at 60
// s, it would begin at 121 s, which is 61 s late. The clock has to move before the release, or the
// run could begin in time.
TEST_F(SchedulerTest, RunThatWaitsForTheExecutorBeyondTheGraceIsSkipped) {
  Scheduler scheduler(pool_);
  std::promise<void> release;
  pool_.post([gate = release.get_future().share()] { gate.wait(); });  // the only thread is busy
  scheduler.add_job("health", counter(), IntervalTrigger{60});
  timeutil::advance(60);
  EXPECT_EQ(scheduler.run_due(), 1u);
  timeutil::advance(61);
  release.set_value();
  drain();
  EXPECT_EQ(runs_, 0);
  EXPECT_NE(log_text().find("Run of job \"health\" skipped: 61 s late"), std::string::npos);
}

TEST_F(SchedulerTest, RunDueWhileThePreviousRunsIsSkipped) {
  // Two threads, so the second run has a free one and is skipped only because the first still
  // runs.
  exec::ThreadPool pool(2);
  Scheduler scheduler(pool);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> started = 0;
  std::atomic<bool> fail = true;
  scheduler.add_job(
      "backup",
      [&] {
        ++started;
        gate.wait();
        if (fail) throw std::runtime_error("disk full");
      },
      IntervalTrigger{10});
  timeutil::advance(10);
  ASSERT_EQ(scheduler.run_due(), 1u);
  ASSERT_TRUE(eventually([&] { return started == 1; }));
  timeutil::advance(10);
  EXPECT_EQ(scheduler.run_due(), 0u);
  EXPECT_NE(log_text().find("Run of job \"backup\" skipped: the previous run is still running"),
            std::string::npos);

  // Replacing the job keeps the running instance counted.
  scheduler.add_job(
      "backup", [&] { ++started; }, IntervalTrigger{10});
  // The new job, added at 20 s, is due at 30 s, while the run begun under the same identifier at
  // 10 s is still held.
  timeutil::advance(10);
  EXPECT_EQ(scheduler.run_due(), 0u);

  release.set_value();
  pool.shutdown();  // the failing run has ended and its error is logged
  EXPECT_NE(log_text().find("Job \"backup\" raised an exception [std::runtime_error: disk full]\n"),
            std::string::npos);
}

TEST_F(SchedulerTest, PausedSchedulerDispatchesNothingUntilResumed) {
  Scheduler scheduler(pool_);
  scheduler.add_job("tick", counter(), IntervalTrigger{12});
  scheduler.add_job("slow", counter(), IntervalTrigger{300});
  scheduler.pause();
  EXPECT_TRUE(scheduler.paused());
  timeutil::advance(30);
  EXPECT_EQ(scheduler.run_due(), 0u);
  scheduler.resume();
  EXPECT_FALSE(scheduler.paused());
  EXPECT_EQ(scheduler.run_due(), 1u);  // the runs due at 12 and 24 merged, 6 s late
  EXPECT_EQ(scheduler.next_run_time("tick"), T0 + 36);
  drain();

  scheduler.pause();
  timeutil::advance(T0 + 370 - timeutil::now());
  scheduler.resume();
  EXPECT_EQ(scheduler.run_due(), 1u);  // tick due at 360 runs; slow, due at 300, is too late
  EXPECT_EQ(scheduler.next_run_time("slow"), T0 + 600);
  drain();
  EXPECT_EQ(runs_, 2);
}

// A backup that ends while a restore keeps the scheduler paused does not resume it under the
// restore: every pause needs its own resume, and a resume without a pause does nothing.
TEST_F(SchedulerTest, PausesAreCounted) {
  Scheduler scheduler(pool_);
  EXPECT_FALSE(scheduler.running());
  scheduler.add_job("tick", counter(), IntervalTrigger{12});
  // Were this counted as -1, the two pauses would make 1, and the first resume() after them would
  // already set the scheduler going.
  scheduler.resume();  // nothing to resume
  EXPECT_FALSE(scheduler.paused());
  scheduler.pause();  // the restore
  scheduler.pause();  // a backup
  timeutil::advance(13);
  scheduler.resume();  // the backup ends
  EXPECT_TRUE(scheduler.paused());
  EXPECT_EQ(scheduler.run_due(), 0u);
  scheduler.resume();  // the restore ends
  EXPECT_FALSE(scheduler.paused());
  EXPECT_EQ(scheduler.run_due(), 1u);
  drain();
  scheduler.start();
  EXPECT_TRUE(scheduler.running());
  scheduler.pause();
  EXPECT_TRUE(scheduler.running());
  scheduler.shutdown();
  EXPECT_FALSE(scheduler.running());
}

TEST_F(SchedulerTest, AddReplaceAndRemoveByIdentifier) {
  Scheduler scheduler(pool_);
  std::atomic<int> old_runs = 0;
  scheduler.add_job(
      "telegram_backup", [&] { ++old_runs; }, IntervalTrigger{6 * 3600.0});
  timeutil::advance(100);
  scheduler.add_job("telegram_backup", counter(), IntervalTrigger{3600});
  // The period counts from the replacement at 100 s, not from the first adding.
  EXPECT_EQ(scheduler.next_run_time("telegram_backup"), T0 + 100 + 3600);
  EXPECT_THROW(scheduler.add_job("telegram_backup", counter(), IntervalTrigger{60}, false),
               std::invalid_argument);
  timeutil::advance(3600);
  EXPECT_EQ(scheduler.run_due(), 1u);
  drain();
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(old_runs, 0);

  EXPECT_TRUE(scheduler.remove_job("telegram_backup"));
  EXPECT_FALSE(scheduler.remove_job("telegram_backup"));
  EXPECT_FALSE(scheduler.has_job("telegram_backup"));
  EXPECT_EQ(scheduler.next_run_time("telegram_backup"), std::nullopt);
  timeutil::advance(3600);
  EXPECT_EQ(scheduler.run_due(), 0u);

  // A period has to be above 0 and a jitter not below it.
  for (IntervalTrigger bad : {IntervalTrigger{0}, IntervalTrigger{-5}, IntervalTrigger{10, -1}}) {
    EXPECT_THROW(scheduler.add_job("x", counter(), bad), std::invalid_argument);
  }
  EXPECT_THROW(Scheduler(pool_, "Mars/Olympus"), std::invalid_argument);
}

TEST(NextDailyTime, LocalTimeInTheNamedZone) {
  // Where the clock jumps forward, 02:30 does not exist, and the answer 01:30 UTC is 02:30 by the
  // old offset, shown as 03:30. Where it goes back, 02:30 comes twice, at 00:30 and 01:30 UTC; the
  // first is used and the second passed over.
  struct Case {
    DailyTrigger trigger;
    // The result lies strictly after this moment: asked at 00:30 UTC, exactly 04:00 in Tehran, the
    // answer is the next day's run.
    double after;
    double expected;
  } cases[] = {
      // Tehran is UTC+03:30 all year.
      {{4, 0, "Asia/Tehran"}, utc(2026, 12, 21, 0, 0), utc(2026, 12, 21, 0, 30)},
      {{4, 0, "Asia/Tehran"}, utc(2026, 12, 21, 0, 30), utc(2026, 12, 22, 0, 30)},
      {{4, 0, "UTC"}, utc(2026, 12, 21, 0, 0), utc(2026, 12, 21, 4, 0)},
      {{23, 45, "Asia/Tehran"}, utc(2026, 6, 1, 20, 16), utc(2026, 6, 2, 20, 15)},
      // Berlin moves from +01:00 to +02:00 on 2026-03-29 and back on 2026-10-25.
      {{4, 0, "Europe/Berlin"}, utc(2026, 3, 28, 0, 0), utc(2026, 3, 28, 3, 0)},
      {{4, 0, "Europe/Berlin"}, utc(2026, 3, 28, 3, 0), utc(2026, 3, 29, 2, 0)},
      {{2, 30, "Europe/Berlin"}, utc(2026, 3, 29, 0, 0), utc(2026, 3, 29, 1, 30)},    // skipped
      {{2, 30, "Europe/Berlin"}, utc(2026, 10, 25, 0, 0), utc(2026, 10, 25, 0, 30)},  // twice
      {{2, 30, "Europe/Berlin"}, utc(2026, 10, 25, 0, 30), utc(2026, 10, 26, 1, 30)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_daily_time(c.trigger, c.after), c.expected)
        << c.trigger.timezone << " " << c.trigger.hour << ":" << c.trigger.minute;
  }
  // A trigger without a zone uses the scheduler's.
  EXPECT_EQ(next_daily_time({4, 0, ""}, utc(2026, 12, 21, 0, 0), "UTC"), utc(2026, 12, 21, 4, 0));
  EXPECT_THROW(next_daily_time({24, 0, "UTC"}, 0), std::invalid_argument);
  EXPECT_THROW(next_daily_time({4, 0, "Nowhere/City"}, 0), std::invalid_argument);
}

TEST_F(SchedulerTest, DailyJobRunsAtItsLocalTime) {
  Scheduler scheduler(pool_);  // Asia/Tehran
  scheduler.add_job("daily_auto_backup", counter(), DailyTrigger{4, 0, ""});
  EXPECT_EQ(scheduler.next_run_time("daily_auto_backup"), utc(2026, 12, 21, 0, 30));
  timeutil::advance(29 * 60);
  EXPECT_EQ(scheduler.run_due(), 0u);
  timeutil::advance(60);
  EXPECT_EQ(scheduler.run_due(), 1u);
  EXPECT_EQ(scheduler.next_run_time("daily_auto_backup"), utc(2026, 12, 22, 0, 30));
  drain();
  // The clock now stands at 00:32 on the 24th. The runs of the 22nd, 23rd and 24th merge into the
  // last, which is 120 s late and past the grace.
  timeutil::advance(3 * 86400.0 + 120);  // stalled for days: one run, and it is too late
  EXPECT_EQ(scheduler.run_due(), 0u);
  EXPECT_EQ(scheduler.next_run_time("daily_auto_backup"), utc(2026, 12, 25, 0, 30));
  drain();
  EXPECT_EQ(runs_, 1);
}

TEST_F(SchedulerTest, DailyTriggerFromSettingsFallsBackOnBadValues) {
  using pyjson::Json;
  // Null stands for a setting not given. Text is read as a number with blanks around it allowed,
  // while true, 4.5 and a number as zone are refused; 24 and 60 are the first values past the
  // ranges.
  struct Case {
    Json hour, minute, zone;
    int want_hour, want_minute;
    const char* want_zone;
  } cases[] = {
      {Json(), Json(), Json(), 4, 0, "Asia/Tehran"},
      {3, 15, "UTC", 3, 15, "UTC"},
      {" 5 ", "30", "Europe/Berlin", 5, 30, "Europe/Berlin"},
      {24, 60, "Mars/Base", 4, 0, "Asia/Tehran"},
      {-1, 4.5, 3, 4, 0, "Asia/Tehran"},
      {true, "ten", "", 4, 0, "Asia/Tehran"},
  };
  for (const auto& c : cases) {
    DailyTrigger trigger = daily_trigger_from_settings(c.hour, c.minute, c.zone);
    EXPECT_EQ(trigger.hour, c.want_hour) << c.hour.dump();
    EXPECT_EQ(trigger.minute, c.want_minute) << c.minute.dump();
    EXPECT_EQ(trigger.timezone, c.want_zone) << c.zone.dump();
  }
  std::string text = log_text();
  EXPECT_NE(text.find("Invalid schedule hour 24 in settings; using 4"), std::string::npos);
  EXPECT_NE(text.find("Invalid schedule time zone \"Mars/Base\" in settings; using Asia/Tehran"),
            std::string::npos);
  EXPECT_EQ(text.find("Invalid schedule hour \" 5 \""), std::string::npos);
}

TEST_F(SchedulerTest, SchedulerThreadDispatchesWhenWoken) {
  Scheduler scheduler(pool_);
  scheduler.add_job("tick", counter(), IntervalTrigger{12});
  scheduler.start();
  EXPECT_THROW(scheduler.start(), std::logic_error);
  timeutil::advance(12);
  // The thread looks at the clock again when woken, for the test moves the clock by hand.
  scheduler.wake();
  EXPECT_TRUE(eventually([&] { return runs_ == 1; }));
  scheduler.shutdown();
  timeutil::advance(12);
  scheduler.wake();
  // That nothing runs cannot be waited for, so a stray run gets 20 ms to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs_, 1);
}

}  // namespace
}  // namespace tarvo::app
