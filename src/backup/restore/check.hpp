#pragma once
// The check of an uploaded backup before a restore is offered: the archive goes through the
// restore's own steps up to the point where the restore would begin to change things (its
// extraction with its limits, the reading of its database artifact, and for a SQLite file the
// staging that opens and reads it), in a folder of the check's own that goes again after it.
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace tarvo::backup {

// A refusal of the check; what() is the reason.
class BackupCheckRefused : public std::exception {
 public:
  explicit BackupCheckRefused(std::string reason) : reason_(std::move(reason)) {}
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

// What the check found of a backup the restore would take.
struct CheckedBackup {
  std::string engine;              // of its database: "postgres" or "sqlite"
  std::uint64_t unpacked_bytes{};  // what its extraction writes
};

// The backup at `archive` (a real path), when the restore would take it. `work_dir` is the upload's
// own folder (a real path); the check extracts into a folder inside it and removes that again in
// every case. Throws BackupCheckRefused with the reason in the operator's words, and
// http::DiskFull when the folder's disk has no room for the archive's content.
CheckedBackup check_backup_archive(const std::string& archive, const std::string& work_dir,
                                   const std::string& live_db_user,
                                   const std::string& live_db_pass);

}  // namespace tarvo::backup
