#include "backup/pre_restore_snapshot.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "backup/archive.hpp"
#include "backup/constants.hpp"
#include "backup/storage.hpp"
#include "backup/work_dir.hpp"
#include "base/paths.hpp"
#include "base/timeutil.hpp"

namespace tarvo::backup {
namespace {

namespace fs = std::filesystem;

// Removes the temporary archive whatever happens; a failure to remove it is no failure.
struct TemporaryArchive {
  std::string path;
  ~TemporaryArchive() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

}  // namespace

std::string create_pre_restore_snapshot(db::Database* live_db) {
  TemporaryArchive temporary;
  std::string name;
  ArchiveOptions options;
  options.archive_path = [&] {
    name = std::string(PRE_RESTORE_SNAPSHOT_PREFIX) +
           timeutil::strftime(timeutil::now_local(), "%Y%m%d_%H%M%S") + ".tar.gz";
    temporary.path = backup_work_dir() + "/" + name;
    return temporary.path;
  };
  options.tar_timeout = SNAPSHOT_TAR_TIMEOUT;
  options.dump_failed = "Pre-restore database dump failed.";
  options.no_members = "No files found to include in the pre-restore safety snapshot.";
  options.changed_files_warning =
      "Pre-restore snapshot: tar reported changed-file warnings (non-fatal): ";
  options.empty_archive = "Generated pre-restore snapshot is empty.";
  write_backup_archive(live_db, options);

  ensure_backup_dir();
  std::string stored = std::string(BACKUP_STORAGE_DIR) + "/" + name;
  std::string stored_real = paths::real(stored);
  // The copy takes its name only once it is whole: a copy cut short (a full disk, the panel's
  // end) is no snapshot, and what a killed copy left goes at the next start.
  const std::string copying = stored_real + INCOMPLETE_SNAPSHOT_SUFFIX;
  try {
    fs::copy_file(temporary.path, copying, fs::copy_options::overwrite_existing);
    fs::permissions(copying, fs::perms::owner_read | fs::perms::owner_write);
    fs::last_write_time(copying, fs::last_write_time(temporary.path));
    fs::rename(copying, stored_real);
  } catch (...) {
    std::error_code ec;
    fs::remove(copying, ec);
    throw;
  }
  prune_stored_archives(PRE_RESTORE_SNAPSHOT_PREFIX, PRE_RESTORE_SNAPSHOTS_KEPT);
  return stored;
}

}  // namespace tarvo::backup
