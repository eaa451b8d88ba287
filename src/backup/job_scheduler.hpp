#pragma once
// What the backup and restore tasks need of the panel's job scheduler, installed by the
// start-up once the scheduler exists. Until then (and in tests without one) there is nothing to
// pause and no daily job to register.
#include <functional>
#include <string>

#include "base/pyjson.hpp"

namespace tarvo::backup {

class JobScheduler {
 public:
  virtual ~JobScheduler() = default;
  // True once the scheduler has been started, also while paused.
  virtual bool running() const = 0;
  // Counted: each pause needs its own resume.
  virtual void pause() = 0;
  virtual void resume() = 0;
  // The time a daily job runs at.
  struct DailyTime {
    int hour = 0;
    int minute = 0;
    std::string timezone;
  };
  // A job run every day at hour:minute, second 0, in an IANA zone, replacing one of that id,
  // from stored settings values (a missing or unusable one takes its default, with a warning in
  // the log); the time it was registered at.
  virtual DailyTime add_daily_job(const std::string& id, std::function<void()> run,
                                  const pyjson::Json& hour, const pyjson::Json& minute,
                                  const pyjson::Json& timezone) = 0;
  // A job run every `seconds` with a random delay of up to `jitter` seconds, replacing one of
  // that id, run directly (not through the job queue). Throws when the scheduler refuses it.
  virtual void add_interval_job(const std::string& id, std::function<void()> run, double seconds,
                                double jitter) = 0;
  // False when there is no job of that id.
  virtual bool remove_job(const std::string& id) = 0;
};

// The scheduler the tasks use (null: none). The object must outlive every task.
void set_job_scheduler(JobScheduler* scheduler);
JobScheduler* job_scheduler();

// Pauses the scheduler when one is installed and running, and resumes it when this goes away
// (only when it paused it).
class SchedulerPause {
 public:
  SchedulerPause();
  ~SchedulerPause();
  SchedulerPause(const SchedulerPause&) = delete;
  SchedulerPause& operator=(const SchedulerPause&) = delete;

 private:
  JobScheduler* paused_ = nullptr;
};

}  // namespace tarvo::backup
