#pragma once
// The panel's private work folder: archives being written (manual, daily, Telegram and
// pre-restore backups), restore uploads with their extraction and joined Telegram parts. They
// hold the database, the secret key and the private keys, so they never go to the shared /tmp,
// and nothing here outlives the process that wrote it: the start of the panel clears what a
// killed run left.
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::backup {

inline constexpr const char* BACKUP_WORK_DIR = "/root/.tarvo_work";

// The real path of the work folder, created 0700 (with its parents) when missing.
std::string backup_work_dir();

// A new folder "<prefix>XXXXXX" (0700) in the work folder; its real path. Throws
// std::system_error when it cannot be made.
std::string make_backup_run_dir(std::string_view prefix);

// A run folder (make_backup_run_dir) that goes again with everything in it when the object goes,
// unless it was kept: a failed upload or step leaves nothing behind.
class BackupRunDir {
 public:
  explicit BackupRunDir(std::string_view prefix) : path_(make_backup_run_dir(prefix)) {}
  ~BackupRunDir();
  BackupRunDir(const BackupRunDir&) = delete;
  BackupRunDir& operator=(const BackupRunDir&) = delete;

  const std::string& path() const { return path_; }
  // The folder stays: another owner removes it.
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Removes everything in the work folder, a safety snapshot's copy into /root/backups that a kill
// cut short, and the archives and run folders that earlier versions of the panel wrote to /tmp
// (regular files and folders of this user). A link in the work folder
// is removed itself, never followed. Returns the removed entries' system paths. Only the serving
// process calls it, before anything can write there.
std::vector<std::string> clear_backup_leftovers();

}  // namespace tarvo::backup
