#pragma once
// The look at a SQLite file before the panel opens it for good: whether SQLite can read it as
// a database at all. The file is opened read-only and never changed.
#include <optional>
#include <string>

namespace tarvo::db {

// SQLite's reason when the file at the real path is not a database or a damaged one (a bad
// header, a file shorter than its header says, a schema that cannot be read: "file is not a
// database", "database disk image is malformed"); nothing for a file that reads, a missing file
// (a new database) and a file of no bytes (SQLite's empty database), and nothing either when the
// look itself fails for another reason (a lock, an access right), which the real open reports.
std::optional<std::string> sqlite_file_damage(const std::string& real_path);

}  // namespace tarvo::db
