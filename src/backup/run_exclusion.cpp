/*
 * Answers whether a backup or a restore is in progress from their progress records and a counter
 * of admitted scheduled runs; an answer holds only while the caller keeps the start lock.
 */
#include "backup/run_exclusion.hpp"

#include "backup/progress_records.hpp"
#include "backup/telegram_backup.hpp"
#include "base/pytext.hpp"

namespace tarvo::backup {
namespace {

// Scheduled runs admitted and not yet ended; read and written under the start lock.
int scheduled_runs = 0;

}  // namespace

std::recursive_mutex& run_start_lock() {
  static std::recursive_mutex lock;
  return lock;
}

bool restore_running() {
  return restore_status().get("running") == true;
}

bool backup_running() {
  return pytext::truthy(backup_status().get("running")) ||
         telegram_backup_status().get("status") == "processing" || scheduled_runs > 0;
}

ScheduledBackupRun::ScheduledBackupRun() {
  std::lock_guard start(run_start_lock());
  if (restore_running()) return;
  admitted_ = true;
  ++scheduled_runs;
}

ScheduledBackupRun::~ScheduledBackupRun() {
  // A refused run never raised the counter, so it must not lower it.
  if (!admitted_) return;
  std::lock_guard start(run_start_lock());
  --scheduled_runs;
}

}  // namespace tarvo::backup
