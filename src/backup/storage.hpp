#pragma once
// Local backup storage (BACKUP_STORAGE_DIR): the copy-in of finished archives, the pruning of
// old `backup_*.tar.gz` copies and of all but the newest few of a kind, and the listing of the
// newest archives.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::backup {

inline constexpr int DEFAULT_RETENTION_DAYS = 7;
inline constexpr std::size_t RECENT_BACKUPS_SHOWN = 5;

// Creates the storage folder (0700, parents as needed) unless something is at its path.
void ensure_backup_dir();

// Copies a finished archive (a real path) to backup_<local time>.tar.gz in the storage, with
// its times, mode 0600, replacing a copy of that name; the stored copy's real path. Throws
// std::system_error when the folder, the copy or the mode fails.
std::string save_backup_locally(const std::string& backup_file_path);

// Deletes every backup_*.tar.gz in the storage last modified before now - retention_days days;
// a deletion that fails is logged and the next file goes on. A file whose time cannot be read
// stops the run (std::system_error).
void cleanup_old_backups(double retention_days = DEFAULT_RETENTION_DAYS);

// One stored archive of the list: {"filename", "size_bytes", "modified_utc"}.
struct StoredBackup {
  std::string filename;
  std::uint64_t size_bytes = 0;
  std::string modified_utc;
};
// "2024-03-02T12:00:00Z", or with ".ffffff" before the Z when the fraction is not zero.
std::string modified_utc_text(long long seconds, long nanoseconds);

// The `.tar.gz` files of the storage, newest first by the text of modified_utc, at most five;
// names that vanish meanwhile are left out. The storage is created first; a failure to list it
// throws std::system_error.
std::vector<StoredBackup> recent_backups();
pyjson::Json to_json(const StoredBackup& entry);

// The system path of the newest stored archive (by modification time) whose name starts with
// `name_prefix` and ends ".tar.gz" ("backup_" for the backups, "pre_restore_safety_" for the
// pre-restore snapshots); nothing when there is none or the storage cannot be listed. Only reads:
// the storage is not created.
std::optional<std::string> newest_stored_archive(std::string_view name_prefix);

// Deletes the stored archives whose names start with `name_prefix` and end ".tar.gz" beyond the
// newest `keep` (by modification time, then name); a deletion that fails is logged and the next
// file goes on. A storage that cannot be listed is left as it is.
void prune_stored_archives(std::string_view name_prefix, std::size_t keep);

// The real path of a stored archive that a download may send: the safe file name of
// `filename`, inside the storage after links are resolved, existing and ending ".tar.gz";
// nothing otherwise. `safe_name` gets the safe file name.
std::optional<std::string> stored_backup_path(const std::string& filename, std::string& safe_name);

}  // namespace tarvo::backup
