#include "backup/work_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "backup/constants.hpp"
#include "backup/pre_restore_snapshot.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"

namespace tarvo::backup {
namespace {

// What earlier versions left in /tmp when killed: archive files and run folders by prefix.
constexpr std::array<std::string_view, 2> kLegacyArchivePrefixes = {"panel_backup_",
                                                                    "pre_restore_safety_"};
constexpr std::array<std::string_view, 4> kLegacyFolderPrefixes = {
    "tarvo-restore-", "tarvo-auto-backup-", "tarvo-telegram-backup-", "tarvo-merged-"};

bool legacy_leftover(std::string_view name, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    for (std::string_view prefix : kLegacyFolderPrefixes) {
      if (name.starts_with(prefix)) return true;
    }
    return false;
  }
  if (!S_ISREG(st.st_mode) || !name.ends_with(".tar.gz")) return false;
  for (std::string_view prefix : kLegacyArchivePrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Removes one entry (a folder with everything below it; a link itself); true when it is gone.
bool remove_entry(const std::string& real_path) {
  std::error_code ec;
  std::filesystem::remove_all(real_path, ec);
  return !ec;
}

}  // namespace

std::string backup_work_dir() {
  std::string real = paths::real(BACKUP_WORK_DIR);
  paths::make_dirs(real, 0700);
  return real;
}

std::string make_backup_run_dir(std::string_view prefix) {
  std::string pattern = backup_work_dir() + "/" + std::string(prefix) + "XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot create a folder in " + std::string(BACKUP_WORK_DIR));
  }
  return pattern;
}

BackupRunDir::~BackupRunDir() {
  if (!kept_) remove_entry(path_);
}

std::vector<std::string> clear_backup_leftovers() {
  std::vector<std::string> removed;
  const std::string work = paths::real(BACKUP_WORK_DIR);
  for (const std::string& name : files::list_dir(BACKUP_WORK_DIR)) {
    if (remove_entry(work + "/" + name))
      removed.push_back(std::string(BACKUP_WORK_DIR) + "/" + name);
  }
  const std::string stored = paths::real(BACKUP_STORAGE_DIR);
  for (const std::string& name : files::list_dir(BACKUP_STORAGE_DIR)) {
    struct stat st {};
    const std::string path = stored + "/" + name;
    if (!name.starts_with(PRE_RESTORE_SNAPSHOT_PREFIX) ||
        !name.ends_with(INCOMPLETE_SNAPSHOT_SUFFIX) || ::lstat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    if (remove_entry(path)) removed.push_back(std::string(BACKUP_STORAGE_DIR) + "/" + name);
  }
  const std::string tmp = paths::real("/tmp");
  for (const std::string& name : files::list_dir("/tmp")) {
    struct stat st {};
    const std::string path = tmp + "/" + name;
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (legacy_leftover(name, st) && remove_entry(path)) removed.push_back("/tmp/" + name);
  }
  return removed;
}

}  // namespace tarvo::backup
