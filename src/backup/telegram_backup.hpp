#pragma once
// The two Telegram backups: the interval job telegram_backup (unattended; failures go to the
// log and to the chat as an alert) and the manual one started from the settings page, run in
// the background with its staged progress in TELEGRAM_BACKUP_STATUS.
#include <array>
#include <mutex>
#include <string>
#include <utility>

#include "backup/progress_records.hpp"
#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::backup {

inline constexpr double SCHEDULED_TELEGRAM_TAR_TIMEOUT = 900;
inline constexpr double MANUAL_TELEGRAM_TAR_TIMEOUT = 600;
inline constexpr const char* SCHEDULED_TELEGRAM_CONTEXT = "Scheduled Telegram backup";
inline constexpr const char* TELEGRAM_BACKUP_RUNNING = "A Telegram backup is already in progress.";

inline constexpr std::array<const char*, 5> TELEGRAM_BACKUP_STAGES = {
    "Saving firewall rules...", "Dumping database...", "Compressing files...",
    "Saving local copy...", "Sending to Telegram..."};
inline constexpr std::array<std::pair<int, int>, 5> TELEGRAM_BACKUP_STAGE_SPANS = {
    {{0, 5}, {5, 20}, {20, 40}, {40, 50}, {50, 100}}};

// One run of the job telegram_backup on the live database `db`: nothing unless the `telegram`
// record is enabled and holds a token and a chat id; else the archive, the local copy (when
// local backups are on) and the upload. Every failure is logged, and alerted to the chat
// unless it is a failed dump or an empty archive.
void scheduled_backup_to_telegram(db::Database* db);

// TELEGRAM_BACKUP_STATUS: status "idle", stage 0, total 5, message "", percent 0, error null.
ProgressRecord& telegram_backup_status();
pyjson::Json initial_telegram_backup_status();
// TELEGRAM_BACKUP_LOCK: held by the start while it tests `status` and starts the worker; the
// one start lock of every backup and the restore (see run_exclusion.hpp).
std::recursive_mutex& telegram_backup_lock();

// Sets stage (index + 1), its text and the percent of its span at `fraction` (clamped to 0-1).
void telegram_backup_set_stage(int stage_idx, double fraction = 0.0);

// POST /send_backup_to_telegram: refuses while a run is processing or a restore runs, else marks
// the record as started and runs the worker on a thread of its own with the merge page's address as
// the admin's browser reaches it (empty: the sender builds one).
pyjson::Json start_telegram_backup(db::Database* db, const std::string& merge_url);

// The worker: every outcome goes to TELEGRAM_BACKUP_STATUS and the log; the scheduler is paused
// meanwhile.
void run_telegram_backup_task(db::Database* db, const std::string& merge_url);

// Manual Telegram backups running now.
int telegram_backups_in_flight();

}  // namespace tarvo::backup
