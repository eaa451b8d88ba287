#pragma once
// Backups and the restore never run beside each other: every start of either takes the one
// start lock (BACKUP_LOCK, RESTORE_LOCK and TELEGRAM_BACKUP_LOCK are that lock), tests what
// runs and marks its own run before it lets go. A backup that started beside a restore would
// archive a half-restored panel; a restore beside a backup would change what it archives.
#include <mutex>

namespace tarvo::backup {

// The start lock of every backup and of the restore.
std::recursive_mutex& run_start_lock();

// Under the start lock: a restore has started and not ended.
bool restore_running();
// Under the start lock: a manual backup, a manual Telegram backup or a scheduled backup run
// has started and not ended.
bool backup_running();

// A scheduled backup run (daily or Telegram), admitted under the start lock unless a restore
// runs; counted as running until it goes away.
class ScheduledBackupRun {
 public:
  ScheduledBackupRun();
  ~ScheduledBackupRun();
  ScheduledBackupRun(const ScheduledBackupRun&) = delete;
  ScheduledBackupRun& operator=(const ScheduledBackupRun&) = delete;
  bool admitted() const { return admitted_; }

 private:
  bool admitted_ = false;
};

}  // namespace tarvo::backup
