#pragma once
// The start-up's refusal of a damaged SQLite database: nothing is written to it, and the
// operator learns in one line which file it is and where the newest backups are.
#include <stdexcept>
#include <string>

namespace tarvo::app {

// The exit status of a start that found the database damaged (EX_DATAERR of sysexits.h); the
// unit does not start the panel again after it.
inline constexpr int DAMAGED_DATABASE_EXIT_STATUS = 65;

// A start that found the SQLite database damaged; what() is the line for the operator.
class DamagedDatabase : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The line: "❌ The database <file> is damaged (<SQLite's reason>) and was left as it is; the
// newest backup is <path>, the newest pre-restore snapshot is <path>. ..." (or that there is no
// backup in /root/backups, no pre-restore snapshot).
std::string damaged_database_line(const std::string& system_path, const std::string& reason);

// Throws DamagedDatabase when SQLite cannot read the file at the system path as a database;
// the file is only read.
void refuse_damaged_sqlite(const std::string& system_path);

}  // namespace tarvo::app
