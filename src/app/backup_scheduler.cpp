#include "app/backup_scheduler.hpp"

namespace tarvo::app {

backup::JobScheduler::DailyTime BackupScheduler::add_daily_job(const std::string& id,
                                                               std::function<void()> run,
                                                               const pyjson::Json& hour,
                                                               const pyjson::Json& minute,
                                                               const pyjson::Json& timezone) {
  DailyTrigger trigger = daily_trigger_from_settings(hour, minute, timezone);
  scheduler_.add_job(id, std::move(run), trigger, true);
  return {trigger.hour, trigger.minute, trigger.timezone};
}

}  // namespace tarvo::app
