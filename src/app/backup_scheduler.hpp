#pragma once
// The panel's job scheduler as the backup and restore tasks use it.
#include "app/scheduler.hpp"
#include "backup/job_scheduler.hpp"

namespace tarvo::app {

class BackupScheduler : public backup::JobScheduler {
 public:
  explicit BackupScheduler(Scheduler& scheduler) : scheduler_(scheduler) {}
  bool running() const override { return scheduler_.running(); }
  void pause() override { scheduler_.pause(); }
  void resume() override { scheduler_.resume(); }
  DailyTime add_daily_job(const std::string& id, std::function<void()> run,
                          const pyjson::Json& hour, const pyjson::Json& minute,
                          const pyjson::Json& timezone) override;
  void add_interval_job(const std::string& id, std::function<void()> run, double seconds,
                        double jitter) override {
    scheduler_.add_job(id, std::move(run), IntervalTrigger{seconds, jitter}, true);
  }
  bool remove_job(const std::string& id) override { return scheduler_.remove_job(id); }

 private:
  Scheduler& scheduler_;
};

}  // namespace tarvo::app
