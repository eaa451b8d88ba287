/*
 * Runs the scheduled and the manual Telegram backup through the same steps: firewall rules, an
 * archive in a private run folder, a local copy if enabled, then the upload. The scheduled run
 * reports through the log and chat alerts. The manual one starts in start_telegram_backup, which
 * marks the shared progress record under the start lock and hands the work to a detached thread.
 * That worker has to end the record as success or error, because a record left at processing
 * refuses the next start. The run folder is removed when either run returns, however it ends.
 */
#include "backup/telegram_backup.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "backup/archive.hpp"
#include "backup/job_scheduler.hpp"
#include "backup/manual_backup.hpp"
#include "backup/run_exclusion.hpp"
#include "backup/storage.hpp"
#include "backup/telegram_delivery.hpp"
#include "backup/work_dir.hpp"
#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/settings.hpp"

namespace tarvo::backup {
namespace {

std::atomic<int> running_tasks{0};

// A missing key counts as on, so settings that never mention the feature leave it enabled.
bool flag_on(const pyjson::Json& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() || pytext::truthy(*it);
}

// A value of the wrong type, such as the text "30", falls back to the default like a missing one.
double retention_days(const pyjson::Json& settings) {
  auto it = settings.find("local_backup_retention_days");
  if (it == settings.end() || !it->is_number()) return DEFAULT_RETENTION_DAYS;
  return it->get<double>();
}

// The run's private temporary folder, removed with everything in it when the run ends.
struct RunFolder {
  // Empty until the archive path is asked for; a run that ends earlier has nothing to remove.
  std::string path;
  ~RunFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// The archive options of a Telegram run: the archive `<prefix><local time>.tar.gz` in the
// run's folder, made when the writer asks for its path.
ArchiveOptions telegram_archive(RunFolder& folder, std::string& name, std::string& archive,
                                const char* prefix, double tar_timeout, const char* warning) {
  ArchiveOptions options;
  // Folder, name and archive are captured by reference, so they must outlive the options, and they
  // stay empty until the writer calls this. The folder's path is stored first, so it is removed
  // even if a later step throws.
  options.archive_path = [&folder, &name, &archive, prefix] {
    folder.path = make_backup_run_dir("telegram-backup-");
    name = prefix + timeutil::strftime(timeutil::now_local(), timeutil::FMT_STAMP) + ".tar.gz";
    archive = folder.path + "/" + name;
    return archive;
  };
  options.tar_timeout = tar_timeout;
  options.changed_files_warning = warning;
  options.lock_until_verified = true;
  return options;
}

// The local copy of a finished archive and the pruning of old copies, when local backups are
// on; a failure is logged after `failure` and the run goes on. True when the copy was stored.
bool store_local_copy(const std::string& archive, const char* failure) {
  // Read outside the try: settings that cannot be loaded end the run, while a failed copy is only
  // logged.
  pyjson::Json settings = core::load_settings();
  if (!flag_on(settings, "local_backup_enabled")) return false;
  try {
    save_backup_locally(archive);
    cleanup_old_backups(retention_days(settings));
    return true;
  } catch (const std::exception& e) {
    log::error("{}{}", failure, e.what());
    return false;
  }
}

// Stage, message and percent are left alone, so the record still shows how far the run came.
void fail(const std::string& error) {
  telegram_backup_status().update([&](pyjson::Json& record) {
    record["status"] = "error";
    record["error"] = error;
  });
}

}  // namespace

void scheduled_backup_to_telegram(db::Database* db) {
  RunFolder folder;
  try {
    pyjson::Json telegram = telegram_record(core::load_settings());
    if (!pytext::truthy(telegram.value("enabled", pyjson::Json()))) return;
    std::string token = telegram_text(telegram.value("token", pyjson::Json()));
    std::string chat_id = telegram_text(telegram.value("chat_id", pyjson::Json()));
    if (token.empty() || chat_id.empty()) return;
    // Counts as a running backup until the try block is left, so the upload is covered too. On an
    // exception it is released before the handler below sends its alert.
    ScheduledBackupRun run;
    if (!run.admitted()) {
      log::warning("Auto-Backup: a restore is running, the scheduled Telegram backup is skipped.");
      return;
    }
    log::info("Auto-Backup: Starting scheduled Telegram backup...");
    save_firewall_rules(false);
    std::string name;
    std::string archive;
    ArchiveOptions options =
        telegram_archive(folder, name, archive, "auto_backup_", SCHEDULED_TELEGRAM_TAR_TIMEOUT,
                         "Auto-Backup: tar reported changed-file warnings (non-fatal): ");
    // These two outcomes are caught here to keep them from the outer handler, which would alert
    // the chat.
    try {
      write_backup_archive(db, options);
    } catch (const DumpFailed&) {
      log::error("Auto-Backup: DB Dump failed.");
      return;
    } catch (const EmptyArchive&) {
      log::warning("Auto-Backup Skipped: File too small.");
      return;
    }
    // The result is not used: the upload goes ahead whether or not a local copy was stored.
    store_local_copy(archive, "Failed to save local backup during scheduled: ");
    // Passes no progress callback, and an empty merge address, which makes the sender build one
    // with the help of `db`.
    send_split_files_to_telegram(archive, token, chat_id, name, {}, "", db);
  } catch (const std::exception& e) {
    log::error("Auto-Backup Critical Error: {}", e.what());
    alert_backup_failure(SCHEDULED_TELEGRAM_CONTEXT, e.what());
  }
}

pyjson::Json initial_telegram_backup_status() {
  return {{"status", "idle"}, {"stage", 0},   {"total", 5},
          {"message", ""},    {"percent", 0}, {"error", nullptr}};
}

ProgressRecord& telegram_backup_status() {
  // Built on first use, which the language makes safe between threads, and then shared by the
  // page's requests and the worker.
  static ProgressRecord record(initial_telegram_backup_status());
  return record;
}

std::recursive_mutex& telegram_backup_lock() {
  return run_start_lock();
}

void telegram_backup_set_stage(int stage_idx, double fraction) {
  // An index outside 0 to 4 throws std::out_of_range; a negative one becomes a huge unsigned
  // number and throws as well.
  auto [low, high] = TELEGRAM_BACKUP_STAGE_SPANS.at(static_cast<std::size_t>(stage_idx));
  double f = std::clamp(fraction, 0.0, 1.0);
  // Stage index 2 spans 20 to 40, so a fraction of 0.25 gives 20 + 20 * 0.25 = 25 percent. The
  // cast drops any remaining fraction.
  const int percent = static_cast<int>(low + (high - low) * f);
  telegram_backup_status().update([&](pyjson::Json& record) {
    record["stage"] = stage_idx + 1;
    record["message"] = TELEGRAM_BACKUP_STAGES[static_cast<std::size_t>(stage_idx)];
    record["percent"] = percent;
  });
}

pyjson::Json start_telegram_backup(db::Database* db, const std::string& merge_url) {
  // Held across both the test and the mark, so two requests cannot both find the record free and
  // start a worker each.
  std::lock_guard start(telegram_backup_lock());
  if (telegram_backup_status().get("status") == "processing" || restore_running()) {
    return {{"success", false}, {"message", TELEGRAM_BACKUP_RUNNING}};
  }
  // Kept to put the record back, with the last run's outcome, if the thread cannot be started;
  // otherwise it would stay at processing with no worker to end it.
  pyjson::Json before = telegram_backup_status().snapshot();
  telegram_backup_status().update([](pyjson::Json& record) {
    record["status"] = "processing";
    record["stage"] = 0;
    record["message"] = "Starting...";
    record["percent"] = 0;
    record["error"] = nullptr;
  });
  try {
    // The address is copied into the task, but `db` is only a pointer: the database must outlive
    // the worker.
    exec::run_detached(running_tasks, [db, merge_url] { run_telegram_backup_task(db, merge_url); });
  } catch (...) {
    telegram_backup_status().update([&](pyjson::Json& record) { record = before; });
    throw;
  }
  return {{"success", true}, {"message", "Started."}};
}

int telegram_backups_in_flight() {
  return running_tasks.load();
}

void run_telegram_backup_task(db::Database* db, const std::string& merge_url) {
  // Locals are destroyed in reverse order: the scheduler's pause ends first, then the folder is
  // removed. By then the record already holds the outcome.
  RunFolder folder;
  SchedulerPause paused;
  // Declared outside the try so that the last handler can mask it. It is still empty if loading
  // the settings fails, and masking then changes nothing.
  std::string token;
  try {
    pyjson::Json telegram = telegram_record(core::load_settings());
    token = telegram_text(telegram.value("token", pyjson::Json()));
    std::string chat_id = telegram_text(telegram.value("chat_id", pyjson::Json()));
    if (token.empty() || chat_id.empty()) return fail("Token or Chat ID not set");

    telegram_backup_set_stage(0);
    save_firewall_rules(false);
    std::string name;
    std::string archive;
    ArchiveOptions options =
        telegram_archive(folder, name, archive, "manual_backup_", MANUAL_TELEGRAM_TAR_TIMEOUT,
                         "Telegram backup: tar reported changed-file warnings (non-fatal): ");
    // Maps the writer's progress to the page's stages: dumping starts at 5 percent and compressing
    // at 20.
    options.stage = [](ArchiveStage stage) {
      if (stage == ArchiveStage::dumping) telegram_backup_set_stage(1);
      if (stage == ArchiveStage::compressing) telegram_backup_set_stage(2);
    };
    try {
      write_backup_archive(db, options);
    } catch (const DumpFailed&) {
      return fail("Database dump failed.");
    } catch (const EmptyArchive&) {
      return fail("Generated backup file is empty.");
    }

    telegram_backup_set_stage(3);
    // Remembered for the error text: after a failed upload the admin is told whether a local copy
    // exists.
    bool saved_locally =
        store_local_copy(archive, "Failed to save local backup during manual send: ");

    telegram_backup_set_stage(4);
    // After part 1 of 4 the bar stands at 50 + 50 * 0.25 = 62.5, shown as 62 percent. A total of 0
    // counts as done, which avoids a division by zero.
    auto on_part_sent = [](int sent, int total) {
      telegram_backup_set_stage(4, total == 0 ? 1.0 : static_cast<double>(sent) / total);
    };
    try {
      send_split_files_to_telegram(archive, token, chat_id, name, on_part_sent, merge_url, db);
    } catch (const std::exception& e) {
      // The text goes to both the log and the progress record, so the token is masked before
      // either gets it.
      std::string error = mask_telegram_token(e.what(), token);
      if (saved_locally) {
        log::write_exception(log::Level::error,
                             "Telegram send failed (local copy was saved OK): " + error, e);
        return fail("Saved locally, but failed to send to Telegram: " + error);
      }
      log::write_exception(log::Level::error,
                           "Telegram send failed AND local save failed/disabled: " + error, e);
      return fail(error);
    }
    telegram_backup_status().update([](pyjson::Json& record) {
      record["status"] = "success";
      record["stage"] = static_cast<int>(TELEGRAM_BACKUP_STAGES.size());
      record["message"] = "Sent to Telegram.";
      record["percent"] = 100;
      record["error"] = nullptr;
    });
  } catch (const std::exception& e) {
    // Takes whatever the inner handlers did not, such as unreadable settings or a failed tar run,
    // so that the record does not stay at processing.
    std::string error = mask_telegram_token(e.what(), token);
    log::write_exception(log::Level::error, "Telegram Manual Backup Failed: " + error, e);
    fail(error);
  }
}

}  // namespace tarvo::backup
