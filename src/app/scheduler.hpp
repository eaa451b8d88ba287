#pragma once
// The job scheduler: jobs in memory, each with an interval or a daily trigger; a thread that
// only decides which runs are due and hands them to an executor. For every job: several due runs
// become one, a run due while the previous one still runs is skipped, and a run that cannot
// start within the misfire grace time after its due time is skipped.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/exec.hpp"
#include "base/pyjson.hpp"

namespace tarvo::app {

inline constexpr const char* SCHEDULER_TIMEZONE = "Asia/Tehran";
inline constexpr double MISFIRE_GRACE_SECONDS = 60;

// A run every `seconds`, the first one period after the job was added; each run is delayed by
// a random amount between 0 and `jitter` seconds.
struct IntervalTrigger {
  double seconds = 0;
  double jitter = 0;
};

// A run once a day at hour:minute local time of an IANA zone (empty: the scheduler's zone).
// A local time skipped by a clock change runs after the change (as many minutes later); a
// local time that occurs twice runs at its first occurrence.
struct DailyTrigger {
  int hour = 0;
  int minute = 0;
  std::string timezone;
};

// The daily trigger of stored settings values: hour (0-23), minute (0-59) as whole numbers or
// their text, zone an IANA name. A missing (null) value takes its default; an invalid one takes
// its default too, with a warning in the log, so a bad settings file never stops the start-up.
DailyTrigger daily_trigger_from_settings(const pyjson::Json& hour, const pyjson::Json& minute,
                                         const pyjson::Json& timezone, int default_hour = 4,
                                         int default_minute = 0,
                                         std::string_view default_timezone = SCHEDULER_TIMEZONE);

// True when ICU knows the IANA zone name.
bool is_known_timezone(std::string_view name);

// The first instant (epoch seconds) strictly after `after` at which the daily trigger fires,
// in `timezone` (the trigger's own zone when it names one). Throws std::invalid_argument for an
// unknown zone or an hour or minute out of range.
double next_daily_time(const DailyTrigger& trigger, double after,
                       std::string_view timezone = SCHEDULER_TIMEZONE);

using Trigger = std::variant<IntervalTrigger, DailyTrigger>;

// The top of a job's run: what `fn` throws goes no further, and is logged as one line naming
// the job ("Job \"<id>\" raised an exception [<type>: <what>]").
void run_job_guarded(std::string_view id, const std::function<void()>& fn) noexcept;

class Scheduler {
 public:
  // Runs go to `executor`, which must outlive the scheduler. timezone: the zone of daily
  // triggers that name none (std::invalid_argument when unknown). Created stopped.
  explicit Scheduler(exec::ThreadPool& executor, std::string timezone = SCHEDULER_TIMEZONE,
                     double misfire_grace_seconds = MISFIRE_GRACE_SECONDS);
  // Same as shutdown().
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; its schedule counts from now. A job with the same identifier is replaced when
  // replace_existing is set (std::invalid_argument otherwise); a run of the old one still
  // running counts as a running instance of the new one. Throws std::invalid_argument for a
  // period that is not positive, a negative jitter or an invalid daily trigger.
  void add_job(std::string id, std::function<void()> fn, Trigger trigger,
               bool replace_existing = true);
  // False when there is no such job.
  bool remove_job(std::string_view id);
  bool has_job(std::string_view id) const;
  // The epoch time of the job's next run (with its jitter), if there is such a job.
  std::optional<double> next_run_time(std::string_view id) const;

  // Starts the scheduler thread. Throws std::logic_error when started before.
  void start();
  // While paused no run is dispatched; runs that came due meanwhile are handled on resume
  // (merged into one, and skipped when later than the grace time). Pauses are counted: each
  // pause() needs its own resume(), so a task that ends while another one keeps the scheduler
  // paused does not resume it under that one. A resume() without a pause does nothing.
  void pause();
  void resume();
  bool paused() const;
  // True once start() has run (also while paused), until shutdown().
  bool running() const;
  // Ends the scheduler thread; runs already handed to the executor go on. Idempotent.
  void shutdown();

  // One decision pass at timeutil::now(): hands every due run to the executor and moves each
  // job's schedule past now. The scheduler thread calls it; tests call it after moving the
  // clock. Returns the number of runs handed to the executor.
  std::size_t run_due();
  // Makes the scheduler thread run a pass now.
  void wake();

 private:
  struct Job {
    std::function<void()> fn;
    Trigger trigger;
    double due = 0;   // the scheduled time of the next run
    double fire = 0;  // due plus this run's jitter
    std::shared_ptr<std::atomic<bool>> running;
  };

  double next_due(const Job& job, double after) const;
  double jittered(const Job& job, double due);
  // False when the run was skipped or could not be handed over.
  bool dispatch(const std::string& id, Job& job, double run_time);
  void loop();

  exec::ThreadPool& executor_;
  const std::string timezone_;
  const double misfire_grace_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Job, std::less<>> jobs_;
  std::mt19937_64 random_{std::random_device{}()};
  int pauses_ = 0;
  bool stopping_ = false;
  bool woken_ = false;
  std::thread thread_;
};

}  // namespace tarvo::app
