#pragma once
// The manual backup: started from the panel, run in the background with its progress in
// BACKUP_STATUS, stored in local backup storage and offered once for download by a token.
#include <string>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::backup {

inline constexpr double MANUAL_TAR_TIMEOUT = 600;
inline constexpr double FIREWALL_SAVE_TIMEOUT = 60;
inline constexpr const char* BACKUP_ALREADY_RUNNING = "A backup is already running.";
inline constexpr const char* IPTABLES_DIR = "/etc/iptables";

// Under BACKUP_LOCK: refuses while a manual backup or a restore runs, else sets `running` and
// starts the task on a thread of its own. The reply: {"success": true} or {"success": false,
// "message": "A backup is already running."}.
pyjson::Json start_backup_task(db::Database& db);

// The task itself (start_backup_task runs it in the background): every outcome goes to
// BACKUP_STATUS and the log; the scheduler is paused meanwhile.
void run_backup_task(db::Database* db);

// Manual backup tasks running now.
int manual_backups_in_flight();

// `netfilter-persistent save` within 60 s (status ignored). Throws BackupError with the
// system's text when the command cannot be started.
void save_firewall_rules(bool create_dir);

}  // namespace tarvo::backup
