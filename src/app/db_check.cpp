#include "app/db_check.hpp"

#include <optional>

#include "backup/constants.hpp"
#include "backup/storage.hpp"
#include "base/paths.hpp"
#include "db/sqlite_check.hpp"

namespace tarvo::app {

std::string damaged_database_line(const std::string& system_path, const std::string& reason) {
  const std::optional<std::string> backup = backup::newest_stored_archive("backup_");
  const std::optional<std::string> snapshot = backup::newest_stored_archive("pre_restore_safety_");
  return "❌ The database " + system_path + " is damaged (" + reason + ") and was left as it is; " +
         (backup ? "the newest backup is " + *backup
                 : std::string("there is no backup in ") + backup::BACKUP_STORAGE_DIR) +
         ", " +
         (snapshot ? "the newest pre-restore snapshot is " + *snapshot
                   : std::string("there is no pre-restore snapshot")) +
         ". Move the file away to start on an empty database, then restore a backup in the panel.";
}

void refuse_damaged_sqlite(const std::string& system_path) {
  if (std::optional<std::string> reason = db::sqlite_file_damage(paths::real(system_path))) {
    throw DamagedDatabase(damaged_database_line(system_path, *reason));
  }
}

}  // namespace tarvo::app
