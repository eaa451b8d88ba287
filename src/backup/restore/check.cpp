#include "backup/restore/check.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "backup/errors.hpp"
#include "backup/restore/extract.hpp"
#include "backup/restore/staging.hpp"
#include "backup/restore/staging/load.hpp"
#include "base/log.hpp"
#include "http/spool.hpp"

namespace tarvo::backup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAborted = "Restore aborted before changing anything: ";

// The check's extraction, removed again however the check ends.
class CheckedTree {
 public:
  explicit CheckedTree(std::string path) : path_(std::move(path)) {}
  ~CheckedTree() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  CheckedTree(const CheckedTree&) = delete;
  CheckedTree& operator=(const CheckedTree&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The restore's refusal without the words that say no change was made (the check changes
// nothing either way).
std::string reason_of(const std::string& message) {
  const std::string aborted = kAborted;
  std::string reason = message.rfind(aborted, 0) == 0 ? message.substr(aborted.size()) : message;
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  return reason;
}

}  // namespace

CheckedBackup check_backup_archive(const std::string& archive, const std::string& work_dir,
                                   const std::string& live_db_user,
                                   const std::string& live_db_pass) {
  const CheckedTree tree(work_dir + "/checked");
  std::uint64_t unpacked = 0;
  try {
    unpacked = extract_backup_archive(archive, tree.path()).listing.total_bytes;
  } catch (const ArchiveNoRoom& e) {
    throw http::DiskFull(ENOSPC, e.reason(), e.needed());
  } catch (const ArchiveRefused& e) {
    throw BackupCheckRefused(e.reason());
  }
  try {
    // The database is staged as the restore stages it: a SQLite file on the check's own copy, a
    // dump's rows loaded into a SQLite file of the check's own.
    const std::shared_ptr<PreparedStaging> staged =
        prepare_check_staging(tree.path(), live_db_user, live_db_pass);
    if (!staged) throw BackupCheckRefused("it does not contain the panel database");
    const bool pg_dump = staged->pg_dump;
    dispose_staging(staged);
    return {pg_dump ? "postgres" : "sqlite", unpacked};
  } catch (const DatabaseRefused& e) {
    throw BackupCheckRefused(e.reason());
  } catch (const BackupCheckRefused&) {
    throw;
  } catch (const BackupError& e) {
    throw BackupCheckRefused(reason_of(e.what()));
  } catch (const http::DiskFull&) {
    throw;  // 507 with the bytes needed
  } catch (const std::exception& e) {
    log::warning("Restore check: the backup's database could not be staged: {}", e.what());
    throw BackupCheckRefused("the backup's database cannot be read (" +
                             first_error_line(e.what(), 200) + ")");
  }
}

}  // namespace tarvo::backup
