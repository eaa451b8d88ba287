#pragma once
// The tests every archive writer runs around its tar step: the free space before it (against a
// rough size estimate of the archived paths) and a full listing of the finished archive after.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvo::backup {

inline constexpr double VERIFY_TIMEOUT = 120;
inline constexpr std::uint64_t GIB = 1073741824;

// The apparent size in bytes of the given paths (relative to "/"), at least 1. A regular file
// counts its size; a folder is walked (the entry itself followed when it is a link, links to
// folders below it not descended into), every non-folder name below it adding the size of what
// it points to. Missing, dangling or unreadable names add nothing.
std::uint64_t estimate_paths_size_bytes(const std::vector<std::string>& paths);

// The free bytes of the file system that holds "/", as an unprivileged process sees them
// (statvfs: available blocks times fragment size).
std::uint64_t free_root_bytes();
// Replaces how free_root_bytes() measures (tests); an empty function restores statvfs.
void set_free_bytes_function(std::function<std::uint64_t()> measure);

// Throws BackupError "Not enough disk space for a backup: <free> GB free, ~<required> GB
// estimated to be needed." when the free space is below twice the estimate of the existing
// backup paths.
void check_disk_space_for_backup();

// "%.1f" of bytes in GB (1073741824 bytes).
std::string gigabytes(std::uint64_t bytes);

// Lists the archive (a real path) with `tar -tzf` within 120 s. Any exit status but 0 throws
// BackupError "Backup archive failed integrity check: <stderr>" (its first 300 characters); a
// time-out or a tar that cannot start throws CommandFailed / BackupError with the runner's text.
void verify_backup_archive(const std::string& path);

}  // namespace tarvo::backup
