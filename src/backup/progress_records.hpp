#pragma once
// The progress records that the backup and restore pages poll, the locks of their starts, the
// one-time download registry and the pending restores.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/pyjson.hpp"

namespace tarvo::backup {

// A record of text keys, created with its initial values; every read and write takes its lock.
class ProgressRecord {
 public:
  explicit ProgressRecord(pyjson::Json initial) : values_(std::move(initial)) {}
  // A copy of the whole record.
  pyjson::Json snapshot() const;
  pyjson::Json get(const std::string& key) const;
  // Changes several keys as one update.
  void update(const std::function<void(pyjson::Json&)>& change);
  void set(const std::string& key, pyjson::Json value);

 private:
  mutable std::mutex mutex_;
  pyjson::Json values_;
};

// BACKUP_STATUS: running false, progress 0, current_step "", completed false, error null,
// download_token null.
ProgressRecord& backup_status();
// RESTORE_STATUS: the same with summary null in place of download_token.
ProgressRecord& restore_status();
pyjson::Json initial_backup_status();
pyjson::Json initial_restore_status();

// BACKUP_LOCK: held while the manual backup's start tests `running` and starts the task.
// RESTORE_LOCK: held while a restore's start tests `running`, takes its pending upload and
// starts the task. Both are the one start lock of every backup and the restore (see
// run_exclusion.hpp).
std::recursive_mutex& backup_start_lock();
std::recursive_mutex& restore_start_lock();

// One-time downloads (temp_files): token -> the file to send once and its offered name.
struct TempDownload {
  std::string path;  // real path
  std::string download_name;
  // Seconds since the epoch when a merge registered it; nothing for the manual backup's.
  std::optional<double> created_at{};
};
void register_temp_download(const std::string& token, TempDownload entry);
std::optional<TempDownload> find_temp_download(const std::string& token);
void forget_temp_download(const std::string& token);
// Removes every entry with a created_at more than `horizon` seconds before `now`: its file,
// then the file's folder (a failure ends the removal of that entry's files), then the entry.
void sweep_expired_temp_downloads(double now, double horizon);
// The bytes that the files of the merges' entries (those with a created_at) hold on disk now.
std::uint64_t merged_downloads_bytes();

// RESTORE_PENDING: upload token -> the uploaded archive and its temporary folder. An upload
// that is not taken within PENDING_RESTORE_LIFETIME seconds of its check expires: its entry goes
// and so does its folder.
inline constexpr double PENDING_RESTORE_LIFETIME = 3600;
struct PendingRestore {
  std::string archive_path;  // real path
  std::string temp_dir;      // real path
  // timeutil::now() when the upload was checked; add_pending_restore() stamps an entry without.
  std::optional<double> checked_at{};
  // What the check's extraction of the archive wrote: the restore's takes as much room again.
  std::uint64_t unpacked_bytes = 0;
};
// At most this many uploads are kept: a new one drops the oldest of the others (by checked_at,
// then by the order they came in), with its folder.
inline constexpr std::size_t PENDING_RESTORES_KEPT = 3;
// Both expire the uploads that have outlived their lifetime first; the add then drops the
// oldest others beyond PENDING_RESTORES_KEPT.
void add_pending_restore(const std::string& token, PendingRestore entry);
std::optional<PendingRestore> take_pending_restore(const std::string& token);
// Removes the uploads checked more than PENDING_RESTORE_LIFETIME seconds before timeutil::now(),
// with their folders (a folder outside the backup work folder is left alone); their number.
std::size_t expire_pending_restores();
// The periodic job that expires them between requests.
inline constexpr const char* PENDING_RESTORE_EXPIRY_JOB_ID = "expire_pending_restores";
inline constexpr double PENDING_RESTORE_EXPIRY_INTERVAL = 600;

}  // namespace tarvo::backup
