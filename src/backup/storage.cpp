/*
 * Keeps finished archives in one folder and lists, prunes and resolves them by name. System calls
 * work on the folder's real path, while log lines show BACKUP_STORAGE_DIR as it is written. Saving
 * and recent_backups create the folder first; the pruning and the lookups do not. Nothing is
 * remembered between calls and no lock is taken here, so a file can vanish between the reading of
 * the folder and the look at the file, and each function decides for itself whether to skip it or
 * to throw.
 */
#include "backup/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "backup/constants.hpp"
#include "base/ascii_fold.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/timeutil.hpp"

namespace tarvo::backup {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kArchiveSuffix = ".tar.gz";

// Reads errno, so it has to be called directly after the system call that failed, before anything
// else can overwrite it.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

}  // namespace

void ensure_backup_dir() {
  std::string dir = paths::real(BACKUP_STORAGE_DIR);
  struct stat st {};
  // lstat does not follow a link at the end of the path, so even a dangling link counts as
  // something being there and is left alone.
  if (::lstat(dir.c_str(), &st) == 0) return;
  std::error_code ec;
  fs::create_directories(fs::path(dir).parent_path(), ec);
  // A parent that could not be made shows up here, as mkdir then fails too; that is why the error
  // code above is not read. EEXIST is accepted because another caller may have created the folder
  // since the lstat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fail("cannot create the backup folder", BACKUP_STORAGE_DIR);
  }
}

std::string save_backup_locally(const std::string& backup_file_path) {
  ensure_backup_dir();
  std::string name =
      "backup_" + timeutil::strftime(timeutil::now_local(), timeutil::FMT_STAMP) + ".tar.gz";
  std::string dest = paths::real(BACKUP_STORAGE_DIR) + "/" + name;
  std::error_code ec;
  fs::copy_file(backup_file_path, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) throw std::system_error(ec, "cannot store the backup " + name);
  struct stat source {};
  // The copy takes over the archive's own times, since the lists and the pruning go by
  // modification time and not by the stamp in the name.
  if (::stat(backup_file_path.c_str(), &source) != 0) fail("cannot read", backup_file_path);
  timespec times[2] = {source.st_atim, source.st_mtim};
  if (::utimensat(AT_FDCWD, dest.c_str(), times, 0) != 0) fail("cannot date", dest);
  if (::chmod(dest.c_str(), 0600) != 0) fail("cannot protect", dest);
  return dest;
}

void cleanup_old_backups(double retention_days) {
  std::string dir = paths::real(BACKUP_STORAGE_DIR);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  // With 7 days the cutoff lies 7 * 86400 = 604800 seconds back. Fractions of a day work too: 0.5
  // means 43200 seconds.
  double cutoff = timeutil::now() - retention_days * 86400;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) fail("cannot list", BACKUP_STORAGE_DIR);
  // The names are gathered before anything is deleted, so the unlinks cannot disturb a readdir
  // still under way.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
  ::closedir(listing);
  for (const std::string& name : names) {
    // Other archives in the folder, such as those starting with pre_restore_safety_, fail the
    // prefix test and are not pruned by age.
    if (!name.starts_with("backup_") || !name.ends_with(kArchiveSuffix) ||
        name.size() < std::string_view("backup_.tar.gz").size()) {
      continue;
    }
    std::string path = dir + "/" + name;
    std::string shown = std::string(BACKUP_STORAGE_DIR) + "/" + name;
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) fail("cannot read the time of", shown);
    double modified = static_cast<double>(file.st_mtim.tv_sec) + file.st_mtim.tv_nsec / 1e9;
    // Only strictly older files go; one exactly at the cutoff stays. In this negated form a cutoff
    // that is not a number keeps the file, because comparisons with NaN are false.
    if (!(modified < cutoff)) continue;
    if (::unlink(path.c_str()) != 0) {
      log::error("Failed to delete old backup {}: {}", shown, std::strerror(errno));
      continue;
    }
    log::info("Deleted old backup: {}", shown);
  }
}

std::string modified_utc_text(long long seconds, long nanoseconds) {
  timeutil::DateTime utc = timeutil::utc_from_epoch(static_cast<double>(seconds));
  // Only the whole seconds pass through the double; the fraction is added by integer division,
  // which cuts it to microseconds: 123456789 ns gives 123456, and 999 ns gives 0 and so no
  // fraction in the text.
  utc.microsecond = static_cast<int>(nanoseconds / 1000);
  return timeutil::isoformat(utc) + "Z";
}

std::vector<StoredBackup> recent_backups() {
  ensure_backup_dir();
  std::string dir = paths::real(BACKUP_STORAGE_DIR);
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) fail("cannot list", BACKUP_STORAGE_DIR);
  std::vector<StoredBackup> entries;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (!name.ends_with(kArchiveSuffix)) continue;
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) != 0) continue;
    entries.push_back({name, static_cast<std::uint64_t>(st.st_size),
                       modified_utc_text(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
  }
  ::closedir(listing);
  // Texts of the same layout compare like the times they show, year first. Equal texts keep the
  // order in which the folder was read.
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const StoredBackup& a, const StoredBackup& b) { return a.modified_utc > b.modified_utc; });
  if (entries.size() > RECENT_BACKUPS_SHOWN) entries.resize(RECENT_BACKUPS_SHOWN);
  return entries;
}

namespace {

// Keeps the full nanosecond time for sorting, where StoredBackup has only a text cut to
// microseconds.
struct StoredFile {
  std::string name;
  timespec modified{};
};

// The regular files of the storage named `name_prefix`*.tar.gz, newest first (by modification
// time, then by name); nothing when the storage cannot be listed.
std::vector<StoredFile> stored_archives_newest_first(std::string_view name_prefix) {
  std::vector<StoredFile> files;
  const std::string dir = paths::real(BACKUP_STORAGE_DIR);
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return files;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (!name.starts_with(name_prefix) || !name.ends_with(kArchiveSuffix)) continue;
    struct stat st {};
    // stat follows links, so a link to a regular file counts as one; folders and names that have
    // vanished are passed over.
    if (::stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({std::move(name), st.st_mtim});
  }
  ::closedir(listing);
  std::sort(files.begin(), files.end(), [](const StoredFile& a, const StoredFile& b) {
    const timespec &x = a.modified, &y = b.modified;
    // Seconds decide first, then nanoseconds, then the name, so the order does not depend on how
    // the system lists the folder.
    if (x.tv_sec != y.tv_sec) return x.tv_sec > y.tv_sec;
    if (x.tv_nsec != y.tv_nsec) return x.tv_nsec > y.tv_nsec;
    return a.name > b.name;
  });
  return files;
}

}  // namespace

std::optional<std::string> newest_stored_archive(std::string_view name_prefix) {
  std::vector<StoredFile> files = stored_archives_newest_first(name_prefix);
  if (files.empty()) return std::nullopt;
  // Built on BACKUP_STORAGE_DIR as written, unlike save_backup_locally, which returns the real
  // path.
  return std::string(BACKUP_STORAGE_DIR) + "/" + files.front().name;
}

void prune_stored_archives(std::string_view name_prefix, std::size_t keep) {
  std::vector<StoredFile> files = stored_archives_newest_first(name_prefix);
  const std::string dir = paths::real(BACKUP_STORAGE_DIR);
  // The list is newest first, so index `keep` is the first file too many: with keep 3 and five
  // files, indexes 3 and 4 are deleted. A keep of 0 deletes every match, and a list no longer than
  // `keep` loses nothing.
  for (std::size_t i = keep; i < files.size(); ++i) {
    const std::string shown = std::string(BACKUP_STORAGE_DIR) + "/" + files[i].name;
    if (::unlink((dir + "/" + files[i].name).c_str()) != 0) {
      log::error("Failed to delete old backup {}: {}", shown, std::strerror(errno));
      continue;
    }
    log::info("Deleted old backup: {}", shown);
  }
}

pyjson::Json to_json(const StoredBackup& entry) {
  pyjson::Json out = pyjson::Json::object();
  out["filename"] = entry.filename;
  out["size_bytes"] = entry.size_bytes;
  out["modified_utc"] = entry.modified_utc;
  return out;
}

std::optional<std::string> stored_backup_path(const std::string& filename, std::string& safe_name) {
  // Set before any check, so the caller's string changes even when nothing is returned.
  safe_name = text::secure_filename(filename);
  std::error_code ec;
  fs::path storage = fs::weakly_canonical(paths::real(BACKUP_STORAGE_DIR), ec);
  if (ec) return std::nullopt;
  // Links are resolved here, so a link in the storage that points elsewhere turns into its target
  // and fails the prefix test below.
  fs::path full = fs::weakly_canonical(fs::path(paths::real(BACKUP_STORAGE_DIR)) / safe_name, ec);
  if (ec) return std::nullopt;
  std::string prefix = storage.string() + "/";
  // The slash at the end of the prefix matters: without it /data/store2/x would pass as lying
  // inside /data/store.
  if (!full.string().starts_with(prefix)) return std::nullopt;
  if (!fs::exists(full, ec) || !safe_name.ends_with(kArchiveSuffix)) return std::nullopt;
  return full.string();
}

}  // namespace tarvo::backup
