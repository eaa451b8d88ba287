/*
 * Keeps the daily backup job in step with the stored settings and carries out its runs. Saving a
 * schedule validates the request, writes the settings and then registers the job again from what
 * was stored. A run writes its archive into a temporary folder, copies it to local storage, prunes
 * old copies and may send it to Telegram. The settings are read afresh at registration and at each
 * run, so switching off local backups takes effect without registering the job again.
 */
#include "backup/daily_backup.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "backup/archive.hpp"
#include "backup/job_scheduler.hpp"
#include "backup/manual_backup.hpp"
#include "backup/run_exclusion.hpp"
#include "backup/storage.hpp"
#include "backup/telegram_delivery.hpp"
#include "backup/work_dir.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "base/timezone_names.hpp"
#include "core/settings.hpp"

namespace tarvo::backup {
namespace {

// The fallback stands in for a missing key alone: a stored null comes back as null.
pyjson::Json value_or(const pyjson::Json& settings, const char* key, pyjson::Json fallback) {
  auto it = settings.find(key);
  if (it == settings.end()) return fallback;
  return *it;
}

// A missing key counts as on, the opposite of is_set(), where it counts as not set.
bool flag_on(const pyjson::Json& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() || pytext::truthy(*it);
}

// A member that is present and neither false nor empty.
bool is_set(const pyjson::Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && pytext::truthy(*it);
}

std::string text_of(const pyjson::Json& value) {
  return value.is_string() ? value.get<std::string>() : pytext::str(value);
}

// hour/minute as the save route converts them: a number cut toward zero (booleans 1 and 0), or
// decimal digits with an optional sign and blanks.
std::optional<std::int64_t> whole_number(const pyjson::Json& value) {
  // These kinds have no number in them. An explicit null hour is therefore refused, while a
  // missing one has already been replaced by its default.
  if (value.is_null() || value.is_array() || value.is_object()) return std::nullopt;
  return pytext::int_of(value);
}

}  // namespace

void schedule_daily_auto_backup_job(db::Database* db) {
  pyjson::Json settings = core::load_settings();
  JobScheduler* scheduler = job_scheduler();
  // Removal comes before the enabled test, so that switching the backup off takes away a job
  // registered earlier. If adding fails below, the old job is already gone.
  if (scheduler) scheduler->remove_job(DAILY_BACKUP_JOB_ID);
  if (!flag_on(settings, "auto_backup_enabled")) {
    log::console("ℹ️ Auto-backup is disabled in settings.");
    return;
  }
  pyjson::Json hour = value_or(settings, "auto_backup_hour", DEFAULT_BACKUP_HOUR);
  pyjson::Json minute = value_or(settings, "auto_backup_minute", DEFAULT_BACKUP_MINUTE);
  pyjson::Json zone = value_or(settings, "auto_backup_timezone", DEFAULT_BACKUP_TIMEZONE);
  if (!scheduler) return;
  // The job keeps the bare pointer, so the database must outlive its registration. The log line
  // shows the time and zone that the scheduler returned.
  JobScheduler::DailyTime at = scheduler->add_daily_job(
      DAILY_BACKUP_JOB_ID, [db] { scheduled_local_backup(db); }, hour, minute, zone);
  log::console(fmt::format("✅ Daily auto-backup scheduled at {:02d}:{:02d} {}.", at.hour, at.minute,
                           at.timezone));
}

void scheduled_local_backup(db::Database* db) {
  // Stays empty until the archive path is asked for, so a run that ends at the dump or the space
  // check has no folder to remove.
  std::string temp_dir;
  // The run's temporary folder goes on every path.
  struct RemoveDir {
    std::string& dir;
    ~RemoveDir() {
      std::error_code ec;
      // The error_code overload reports file system errors without throwing, because an exception
      // leaving a destructor would end the process.
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  } remove_dir{temp_dir};
  auto alert = [](const std::string& text) { alert_backup_failure(DAILY_BACKUP_CONTEXT, text); };
  try {
    pyjson::Json settings = core::load_settings();
    if (!flag_on(settings, "local_backup_enabled")) {
      log::info("Auto-Backup: Local backup disabled in settings, skipping.");
      return;
    }
    // Lives to the end of the try block, so it spans the archive, the local copy and the Telegram
    // upload.
    ScheduledBackupRun run;
    if (!run.admitted()) {
      log::warning("Auto-Backup: a restore is running, the scheduled local backup is skipped.");
      return;
    }
    log::info("Auto-Backup: Starting scheduled local backup...");
    save_firewall_rules(false);
    std::string name;
    std::string archive;
    ArchiveOptions options;
    // Called by write_backup_archive() after the disk check. It fills the three outer variables by
    // reference, which is why the archive path and name can be used after the call and its return
    // value is not needed.
    options.archive_path = [&] {
      temp_dir = make_backup_run_dir("auto-backup-");
      name = "auto_backup_" + timeutil::strftime(timeutil::now_local(), timeutil::FMT_STAMP) +
             ".tar.gz";
      archive = temp_dir + "/" + name;
      return archive;
    };
    options.tar_timeout = DAILY_TAR_TIMEOUT;
    options.changed_files_warning = "Auto-Backup: tar reported changed-file warnings (non-fatal): ";
    options.empty_archive = "Generated archive was empty.";
    try {
      // Two failures get their own log line and alert here. Others, such as too little space or a
      // failed integrity check, go to the outer handler, which alerts with their text.
      write_backup_archive(db, options);
    } catch (const DumpFailed&) {
      log::error("Auto-Backup: DB Dump failed.");
      alert("Database dump failed.");
      return;
    } catch (const EmptyArchive& e) {
      log::warning("Auto-Backup Skipped: File too small.");
      alert(e.what());
      return;
    }
    // Comes before the cleanup, so when storing the new copy throws, no old backup is pruned in
    // that run.
    save_backup_locally(archive);
    auto retention = settings.find("local_backup_retention_days");
    // A retention that is not a JSON number, such as the string "7", gives way to the default.
    cleanup_old_backups(retention != settings.end() && retention->is_number()
                            ? retention->get<double>()
                            : DEFAULT_RETENTION_DAYS);
    log::info("Auto-Backup: Local backup saved successfully ({}).", log::shown(name));

    pyjson::Json telegram = value_or(settings, "telegram", pyjson::Json::object());
    if (telegram.is_object() && is_set(telegram, "enabled") && is_set(telegram, "token") &&
        is_set(telegram, "chat_id")) {
      // The local copy is already stored at this point, so a failed upload is logged and does not
      // reach the handler that reports the whole run as failed.
      try {
        send_split_files_to_telegram(archive, text_of(telegram["token"]),
                                     text_of(telegram["chat_id"]), name, {}, "", db);
        log::info("Auto-Backup: Also sent to Telegram.");
      } catch (const std::exception& e) {
        log::error("Auto-Backup: Failed to also send to Telegram: {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    log::error("Auto-Backup (Local) Critical Error: {}", e.what());
    alert(e.what());
  }
}

// Hands out the stored values unchecked, with the same defaults that registration uses, so the
// page shows what the scheduler is given.
pyjson::Json backup_schedule_settings() {
  pyjson::Json settings = core::load_settings();
  pyjson::Json out = pyjson::Json::object();
  out["success"] = true;
  out["enabled"] = value_or(settings, "auto_backup_enabled", true);
  out["hour"] = value_or(settings, "auto_backup_hour", DEFAULT_BACKUP_HOUR);
  out["minute"] = value_or(settings, "auto_backup_minute", DEFAULT_BACKUP_MINUTE);
  out["timezone"] = value_or(settings, "auto_backup_timezone", DEFAULT_BACKUP_TIMEZONE);
  return out;
}

// All checks come before the settings are touched, so a refused request leaves the old schedule
// and its job in place.
std::pair<int, pyjson::Json> save_backup_schedule_settings(db::Database* db,
                                                           const pyjson::Json& body) {
  auto refuse = [](const std::string& message) {
    return std::pair<int, pyjson::Json>{400, {{"success", false}, {"message", message}}};
  };
  // An empty body stands for an empty object and so saves the defaults: enabled, 4:00,
  // Asia/Tehran. A non-empty body that is not an object is refused.
  pyjson::Json data = pytext::truthy(body) ? body : pyjson::Json::object();
  if (!data.is_object()) return refuse(HOUR_MINUTE_REFUSED);
  auto hour = whole_number(value_or(data, "hour", DEFAULT_BACKUP_HOUR));
  auto minute = whole_number(value_or(data, "minute", DEFAULT_BACKUP_MINUTE));
  if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) {
    return refuse(HOUR_MINUTE_REFUSED);
  }
  pyjson::Json zone_value = value_or(data, "timezone", nullptr);
  std::string zone = DEFAULT_BACKUP_TIMEZONE;
  // A null or empty zone means the default, not an error.
  if (pytext::truthy(zone_value)) {
    if (!zone_value.is_string()) return refuse("Unknown timezone: " + text_of(zone_value));
    zone = pytext::strip(zone_value.get<std::string>());
  }
  if (!timeutil::is_known_timezone(zone)) return refuse("Unknown timezone: " + zone);
  bool enabled = pytext::truthy(value_or(data, "enabled", true));
  core::update_settings([&](pyjson::Json& settings) {
    settings["auto_backup_enabled"] = enabled;
    settings["auto_backup_hour"] = *hour;
    settings["auto_backup_minute"] = *minute;
    settings["auto_backup_timezone"] = zone;
    return true;
  });
  // Must follow the update, because registration loads the settings again. An error from the
  // scheduler reaches the caller with the new schedule already saved.
  schedule_daily_auto_backup_job(db);
  return {200, {{"success", true}, {"message", "Schedule saved and applied."}}};
}

}  // namespace tarvo::backup
