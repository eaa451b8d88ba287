#pragma once
// The daily automatic backup: the scheduler job `daily_auto_backup` registered from the
// settings, its run, and the schedule read and saved by the backup page.
#include <string>
#include <utility>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::backup {

inline constexpr const char* DAILY_BACKUP_JOB_ID = "daily_auto_backup";
inline constexpr double DAILY_TAR_TIMEOUT = 900;
inline constexpr const char* DAILY_BACKUP_CONTEXT = "Daily auto-backup";
inline constexpr const char* DEFAULT_BACKUP_TIMEZONE = "Asia/Tehran";
inline constexpr int DEFAULT_BACKUP_HOUR = 4;
inline constexpr int DEFAULT_BACKUP_MINUTE = 0;
inline constexpr const char* HOUR_MINUTE_REFUSED = "Hour must be 0-23 and minute 0-59.";

// Takes the job away and, when auto_backup_enabled (default true), adds it again at the stored
// hour, minute and zone (defaults 4, 0, Asia/Tehran) on the installed scheduler. An error of
// the scheduler while adding reaches the caller. `db` is the live database the run archives.
void schedule_daily_auto_backup_job(db::Database* db);

// One daily run; handles and logs every failure itself (alerting the Telegram chat).
void scheduled_local_backup(db::Database* db);

// GET backup_schedule_settings: {"success": true, "enabled", "hour", "minute", "timezone"}.
pyjson::Json backup_schedule_settings();

// POST backup_schedule_settings with the request's JSON body (null when there is none or it is
// not JSON): the status and reply; on success the schedule is saved and registered again.
std::pair<int, pyjson::Json> save_backup_schedule_settings(db::Database* db,
                                                           const pyjson::Json& body);

}  // namespace tarvo::backup
