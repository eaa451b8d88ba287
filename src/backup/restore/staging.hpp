#pragma once
// The staging database of a restore: the backup's database as a SQLite file in the restore's
// work folder (its own users.db where it was extracted, or a file the panel makes and fills with
// the rows of its PostgreSQL dump, read as data), brought up to the current schema and read back
// before anything live changes. Nothing of a staging is made on the database server. The
// restore worker reaches these steps through StagingSteps, so it can be run against other steps
// in tests.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/errors.hpp"
#include "backup/restore/dump_reader.hpp"
#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::backup {

// A staged backup database. The caller that holds it releases it with dispose_staging.
struct PreparedStaging {
  std::shared_ptr<db::Database> engine;  // null until opened, and again once released
  // The SQLite file the panel made for a dump's rows (removed when the record is released), or
  // nothing.
  std::optional<std::string> staging_file;
  bool pg_dump = false;  // the backup's database came as a PostgreSQL dump
  // The sequences' numbers of a dump (setval), for the live PostgreSQL database after the merge.
  std::vector<DumpSequence> sequences;
  pyjson::Json report = pyjson::Json::object();  // the schema alignment report
};

// One failed read of the staging database, noted by the database merge.
struct StagingFailure {
  std::string label;
  std::string error;
};

// The staging steps.
struct StagingSteps {
  // (extract_dir, live_db_user, live_db_pass): the prepared record; nothing when the extracted
  // tree holds no database artifact; throws with the operator's reason otherwise (having
  // released its own record).
  std::function<std::shared_ptr<PreparedStaging>(const std::string&, const std::string&,
                                                 const std::string&)>
      prepare;
  // Releases a record (closes its engine, removes the file it made); null is nothing. Safe to
  // call more than once; never throws.
  std::function<void(const std::shared_ptr<PreparedStaging>&)> dispose;
  // (staging, failures, label, error): notes one failed read.
  std::function<void(db::UnitOfWork&, std::vector<StagingFailure>&, const std::string&,
                     const std::exception&)>
      note_failure;
};

// The panel's own staging steps.
StagingSteps default_staging_steps();

// The database artifact of an extracted backup, where the restore reads it.
struct BackupDatabase {
  std::string path;      // its real path
  std::string member;    // its name in the archive
  bool pg_dump = false;  // a PostgreSQL dump, else a SQLite file
};

// A backup whose database the restore cannot take; reason() in the operator's words, what() the
// restore's abort message ("Restore aborted before changing anything: <reason>.").
class DatabaseRefused : public BackupError {
 public:
  explicit DatabaseRefused(const std::string& reason);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The first reading of prepare_staging(): the PostgreSQL dump of <extract_dir>/root/instance,
// else its SQLite file; nothing when neither is there. The artifact must be a regular file of
// its own (no folder, link or hard link) and not empty; a dump needs the panel on PostgreSQL
// here (`live_db_user`) and holds only what pg_dump writes for the panel (read through, never
// run: backup/restore/dump_reader.hpp); a SQLite file opens as a database and holds the panel's
// user table. Throws DatabaseRefused (its reason naming the line of a foreign statement).
std::optional<BackupDatabase> read_backup_database(const std::string& extract_dir,
                                                   const std::string& live_db_user);

// Preparation. Returns nothing when <extract_dir>/root/instance holds neither postgres_dump.sql
// nor users.db; throws with the operator's reason when the backup's database cannot be staged
// (its record released first; http::DiskFull when the work folder has no room for the staging
// file). A dump's rows are loaded as data (backup/restore/staging/load.hpp) into a SQLite file
// of the panel's own in <extract_dir>, which then goes the road of a SQLite backup.
std::shared_ptr<PreparedStaging> prepare_staging(const std::string& extract_dir,
                                                 const std::string& live_db_user,
                                                 const std::string& live_db_pass);
// The same for the restore check, which stages the backup's database as the restore would and
// then lets it go.
std::shared_ptr<PreparedStaging> prepare_check_staging(const std::string& extract_dir,
                                                       const std::string& live_db_user,
                                                       const std::string& live_db_pass);
// Leftovers of earlier versions, which staged a dump in a database of its own on the server:
// their names are "restore_staging_" or "restore_check_" and 4 to 32 lower-case hex digits.
bool is_staging_database_name(const std::string& name);
// Drops every such database PostgreSQL lists (a template one made an ordinary one first, then
// dropped with FORCE) and every such role: at start. Never throws.
void cleanup_stale_staging();
// Closes the record's engine, then removes the staging file it made. Safe to repeat; never
// throws.
void dispose_staging(const std::shared_ptr<PreparedStaging>& prepared);
// Logs a failed staging read, appends (label, first line of the error cut to 300 characters)
// and rolls the staging unit back.
void note_staging_failure(db::UnitOfWork& staging, std::vector<StagingFailure>& failures,
                          const std::string& label, const std::exception& error);
// The first line of an error text, without a statement the database layer names, cut to `limit`
// characters; "(no error text)" for an empty one.
std::string first_error_line(const std::string& text, size_t limit);

// argv of psql as the postgres system user running one statement, with psql's `options` first.
std::vector<std::string> postgres_psql_argv(const std::string& sql,
                                            const std::vector<std::string>& options = {});

}  // namespace tarvo::backup
