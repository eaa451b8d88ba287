#pragma once
// The load of a backup's PostgreSQL dump into its staging database, as data: psql reads it in
// restricted mode under a key of the panel's own (no backslash command of the dump runs), stops
// at its first error, and connects as the staging database's own role, which owns that database
// alone and is a member of no other role. A statement that runs past a time bound is cancelled
// by a watcher of the panel's, connected as the server's superuser, which the dump can neither
// reconfigure nor signal.
#include <string>

#include "backup/errors.hpp"

namespace tarvo::backup {

// The role of one staging database: its name is the database's, its password random (never
// logged, never on a command line).
struct StagingRole {
  std::string name;
  std::string password;
};

// The database server could not be reached while a backup's database was staged.
class StagingUnreachable : public BackupError {
 public:
  using BackupError::BackupError;
};

// The script psql reads for the dump at `dump_path`: "\restrict <key>" first, then the dump
// without pg_dump's own \restrict and \unrestrict lines, and without the lines that give objects
// to their owners or grant and revoke privileges (ALTER ... OWNER TO, GRANT, REVOKE, ALTER
// DEFAULT PRIVILEGES: the staging role owns what it makes, and the roles they name are another
// server's). COPY data passes unchanged. Throws when the dump cannot be read.
std::string dump_as_data(const std::string& dump_path, const std::string& key);

// Loads the dump into the role's database (named as the role). Throws StagingUnreachable when
// the server cannot be reached, BackupError with the restore's abort words when a statement
// fails or runs past the bound ("... the backup's database dump did not load (<error>)"), and
// CommandFailed when psql runs past the whole load's limit.
void load_dump_as_data(const std::string& dump_path, const StagingRole& role);

// The longest a statement of a dump may run, in seconds (120 unless set; tests set less).
double staging_statement_seconds();
void set_staging_statement_seconds(double seconds);

}  // namespace tarvo::backup
