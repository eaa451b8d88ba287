/*
 * Works out when jobs are due and hands their runs to a thread pool. The scheduler thread
 * alternates between run_due(), which moves due jobs on and posts their runs through dispatch(),
 * and a sleep that wake() can cut short. mutex_ guards the job map, the pause count and the stop
 * and wake flags; the job functions themselves run on pool threads without it. Each job's running
 * flag is shared with its posted run, so it outlives the removal or replacement of the job.
 */
#include "app/scheduler.hpp"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "base/timezone_names.hpp"

namespace tarvo::app {

namespace {

// ICU answers an unknown name with the zone "Etc/Unknown" rather than with null, so the identifier
// has to be checked as well. The result is null for an empty or unknown name.
std::unique_ptr<icu::TimeZone> find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()))));
  icu::UnicodeString id;
  if (!zone || zone->getID(id) == UNICODE_STRING_SIMPLE("Etc/Unknown")) return nullptr;
  return zone;
}

// A whole number within [low, high] from a stored value: an integer or the text of one.
std::optional<int> whole_in_range(const pyjson::Json& value, int low, int high) {
  std::optional<int64_t> number;
  if (value.is_number_integer()) {
    number = value.get<int64_t>();
  } else if (value.is_string()) {
    number = pytext::to_int(value.get<std::string>());
  }
  // The range is checked on the 64-bit number, before the cast could cut it. For 0 to 23, both 4
  // and "4" give 4, while 24 and 4.5 give nothing.
  if (!number || *number < low || *number > high) return std::nullopt;
  return static_cast<int>(*number);
}

}  // namespace

bool is_known_timezone(std::string_view name) {
  return timeutil::is_known_timezone(name);
}

DailyTrigger daily_trigger_from_settings(const pyjson::Json& hour, const pyjson::Json& minute,
                                         const pyjson::Json& timezone, int default_hour,
                                         int default_minute, std::string_view default_timezone) {
  // Each value falls back on its own: hour 25 with minute 30 gives the default hour and minute 30.
  DailyTrigger trigger{default_hour, default_minute, std::string(default_timezone)};
  if (!hour.is_null()) {
    if (auto value = whole_in_range(hour, 0, 23)) {
      trigger.hour = *value;
    } else {
      log::warning("Invalid schedule hour {} in settings; using {}", hour.dump(), default_hour);
    }
  }
  if (!minute.is_null()) {
    if (auto value = whole_in_range(minute, 0, 59)) {
      trigger.minute = *value;
    } else {
      log::warning("Invalid schedule minute {} in settings; using {}", minute.dump(),
                   default_minute);
    }
  }
  if (!timezone.is_null()) {
    // The type is tested first because get<std::string>() throws on any other JSON type.
    if (timezone.is_string() && is_known_timezone(timezone.get<std::string>())) {
      trigger.timezone = timezone.get<std::string>();
    } else {
      log::warning("Invalid schedule time zone {} in settings; using {}", timezone.dump(),
                   default_timezone);
    }
  }
  return trigger;
}

double next_daily_time(const DailyTrigger& trigger, double after, std::string_view timezone) {
  if (trigger.hour < 0 || trigger.hour > 23 || trigger.minute < 0 || trigger.minute > 59) {
    throw std::invalid_argument("daily trigger hour or minute out of range");
  }
  std::string_view name = trigger.timezone.empty() ? timezone : trigger.timezone;
  auto zone = find_zone(name);
  if (!zone) throw std::invalid_argument("unknown time zone: " + std::string(name));
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(zone.release(), status);  // adopts the zone
  if (U_FAILURE(status)) throw std::runtime_error("cannot create an ICU calendar");
  // These two options settle clock changes. When 02:00 jumps to 03:00, a 02:30 trigger runs at
  // 03:30; when an hour repeats, the earlier pass counts.
  calendar.setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  calendar.setSkippedWallTimeOption(UCAL_WALLTIME_LAST);

  // The trigger time on the local date of `after`, then on the following days.
  UDate start = std::floor(after * 1000.0);
  // Each round starts again from `start`, so `days` counts from the first date. For a 04:00
  // trigger asked at 05:00 local time, day 0 gives a time already past and day 1 is returned.
  for (int days = 0; days < 3; ++days) {
    calendar.setTime(start, status);
    if (days > 0) calendar.add(UCAL_DATE, days, status);
    calendar.set(UCAL_HOUR_OF_DAY, trigger.hour);
    calendar.set(UCAL_MINUTE, trigger.minute);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
    UDate at = calendar.getTime(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU calendar arithmetic failed");
    // Strictly later, so passing a run time back in gives the following run; the loop in run_due()
    // needs this to end.
    if (at / 1000.0 > after) return at / 1000.0;
  }
  throw std::runtime_error("no daily run time found");
}

// Building the name may throw, and an exception leaving a noexcept function would end the process.
void run_job_guarded(std::string_view id, const std::function<void()>& fn) noexcept {
  std::string job;
  try {
    job = fmt::format("Job \"{}\"", id);
  } catch (...) {
    // No memory for the name: the run goes on unnamed.
  }
  exec::run_guarded(job, fn, "raised an exception");
}

Scheduler::Scheduler(exec::ThreadPool& executor, std::string timezone, double misfire_grace_seconds)
    : executor_(executor), timezone_(std::move(timezone)), misfire_grace_(misfire_grace_seconds) {
  if (!is_known_timezone(timezone_)) {
    throw std::invalid_argument("unknown time zone: " + timezone_);
  }
}

Scheduler::~Scheduler() {
  shutdown();
}

double Scheduler::next_due(const Job& job, double after) const {
  if (const auto* interval = std::get_if<IntervalTrigger>(&job.trigger)) {
    if (after < job.due) return job.due;
    // Counts whole periods from the scheduled time, so the result stays on the job's grid and is
    // later than `after`. With due 100, a period of 30 and after 165, floor(65 / 30) + 1 = 3 gives
    // 190; after 160 also gives 190.
    double periods = std::floor((after - job.due) / interval->seconds) + 1;
    return job.due + periods * interval->seconds;
  }
  return next_daily_time(std::get<DailyTrigger>(job.trigger), after, timezone_);
}

// Only the fire time gets the delay; `due` stays on the grid, so delays do not add up from run to
// run. Call with mutex_ held, since random_ is shared.
double Scheduler::jittered(const Job& job, double due) {
  const auto* interval = std::get_if<IntervalTrigger>(&job.trigger);
  if (!interval || interval->jitter <= 0) return due;
  std::uniform_real_distribution<double> delay(0.0, interval->jitter);
  return due + delay(random_);
}

void Scheduler::add_job(std::string id, std::function<void()> fn, Trigger trigger,
                        bool replace_existing) {
  if (const auto* interval = std::get_if<IntervalTrigger>(&trigger)) {
    // Written as negated comparisons so that NaN is refused too.
    if (!(interval->seconds > 0) || !(interval->jitter >= 0)) {
      throw std::invalid_argument("interval trigger needs a positive period");
    }
  }
  double now = timeutil::now();
  Job job{std::move(fn), std::move(trigger), 0, 0, nullptr};
  if (const auto* interval = std::get_if<IntervalTrigger>(&job.trigger)) {
    job.due = now + interval->seconds;
  } else {
    // Computed before the lock and the map change, so an invalid trigger throws with the job table
    // untouched.
    job.due = next_daily_time(std::get<DailyTrigger>(job.trigger), now, timezone_);
  }
  {
    std::lock_guard lock(mutex_);
    auto existing = jobs_.find(id);
    if (existing != jobs_.end()) {
      if (!replace_existing) throw std::invalid_argument("job already exists: " + id);
      // The new job takes over the old flag, which an old run still holds and clears when it ends.
      job.running = existing->second.running;
    }
    if (!job.running) job.running = std::make_shared<std::atomic<bool>>(false);
    job.fire = jittered(job, job.due);
    jobs_.insert_or_assign(std::move(id), std::move(job));
  }
  // Called after the lock is released, because wake() takes the same non-recursive mutex.
  wake();
}

// A run already posted holds its own copy of the function and goes on.
bool Scheduler::remove_job(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  jobs_.erase(it);
  return true;
}

bool Scheduler::has_job(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return jobs_.find(id) != jobs_.end();
}

std::optional<double> Scheduler::next_run_time(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.fire;
}

std::size_t Scheduler::run_due() {
  std::lock_guard lock(mutex_);
  // Schedules stay as they are during a pause, so overdue runs are still found after the last
  // resume.
  if (pauses_ > 0) return 0;
  double now = timeutil::now();
  std::size_t dispatched = 0;
  for (auto& [id, job] : jobs_) {
    if (job.fire > now) continue;
    // Every run due by now becomes one, at the latest of their times.
    double run_time = job.fire;
    double next = next_due(job, now);
    if (const auto* interval = std::get_if<IntervalTrigger>(&job.trigger)) {
      // The grid time just before `next` is the latest one due. With due 100, fire 105, a period
      // of 30 and now 165, next is 190 and run_time is 160: one run stands for those of 100, 130
      // and 160.
      run_time = std::max(run_time, next - interval->seconds);
    } else {
      for (double at = job.due; at <= now;
           at = next_daily_time(std::get<DailyTrigger>(job.trigger), at, timezone_)) {
        run_time = std::max(run_time, at);
      }
    }
    // The schedule moves on before the lateness check, so a skipped run is not met again in the
    // next pass.
    job.due = next;
    job.fire = jittered(job, next);
    if (now - run_time > misfire_grace_) {
      log::warning("Run of job \"{}\" skipped: {:.0f} s late", id, now - run_time);
      continue;
    }
    if (dispatch(id, job, run_time)) ++dispatched;
  }
  return dispatched;
}

bool Scheduler::dispatch(const std::string& id, Job& job, double run_time) {
  // Tests and sets in one step. The flag is up from the hand-over on, so a run still queued in the
  // pool also counts as running.
  if (job.running->exchange(true)) {
    log::warning("Run of job \"{}\" skipped: the previous run is still running", id);
    return false;
  }
  auto running = job.running;
  double grace = misfire_grace_;
  auto run = [id, fn = job.fn, running, run_time, grace] {
    // Clears the flag on every way out of the run, including the early return for lateness.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{*running};
    // Checked a second time because the run may have waited in the pool's queue.
    double late = timeutil::now() - run_time;
    if (late > grace) {
      log::warning("Run of job \"{}\" skipped: {:.0f} s late", id, late);
      return;
    }
    run_job_guarded(id, fn);
  };
  // When posting fails the run's own clean-up never happens, so the flag is cleared here;
  // otherwise the job would be skipped for good.
  try {
    executor_.post(std::move(run));
  } catch (const std::exception& e) {
    *running = false;
    log::write_exception(log::Level::error, fmt::format("Job \"{}\" not run", id), e);
    return false;
  }
  return true;
}

void Scheduler::start() {
  std::lock_guard lock(mutex_);
  // stopping_ is never reset, so a scheduler that was shut down cannot be started again.
  if (thread_.joinable() || stopping_) throw std::logic_error("scheduler already started");
  thread_ = std::thread([this] { loop(); });
}

void Scheduler::pause() {
  std::lock_guard lock(mutex_);
  ++pauses_;
}

void Scheduler::resume() {
  {
    std::lock_guard lock(mutex_);
    if (pauses_ > 0) --pauses_;
    if (pauses_ > 0) return;
  }
  wake();
}

bool Scheduler::paused() const {
  std::lock_guard lock(mutex_);
  return pauses_ > 0;
}

bool Scheduler::running() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable() && !stopping_;
}

void Scheduler::wake() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a wake that arrives between a pass and the sleep is seen by the
    // wait's predicate.
    woken_ = true;
  }
  wake_.notify_all();
}

void Scheduler::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the lock, which loop() needs in order to see stopping_. A thread cannot join
  // itself, hence the identity check.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Scheduler::loop() {
  for (;;) {
    try {
      run_due();
    } catch (const std::exception& e) {
      log::write_exception(log::Level::error, "Scheduler pass failed", e);
    }
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    // Sleep until the next run is due, but re-check at least every second, so a changed
    // wall clock (or a test clock) is noticed.
    double wait = 1.0;
    // Overdue jobs stay in the map during a pause; counting them would shorten each sleep to the
    // minimum.
    if (pauses_ == 0) {
      double now = timeutil::now();
      for (const auto& [id, job] : jobs_) wait = std::min(wait, job.fire - now);
    }
    // A fire time already past gives a negative wait, raised here to one millisecond.
    wait = std::max(wait, 0.001);
    wake_.wait_for(lock, std::chrono::duration<double>(wait),
                   [this] { return stopping_ || woken_; });
    woken_ = false;
    if (stopping_) return;
  }
}

}  // namespace tarvo::app
