#pragma once
// The staging database of a restore: the backup's database loaded beside the live one (or its
// SQLite file opened where it was extracted), brought up to the current schema and read back
// before anything live changes. The restore worker reaches these steps through StagingSteps, so
// it can be run against other steps in tests.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/errors.hpp"
#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::backup {

// A staged backup database. The caller that holds it releases it with dispose_staging.
struct PreparedStaging {
  std::shared_ptr<db::Database> engine;          // null until opened, and again once released
  std::optional<std::string> db_name;            // the PostgreSQL staging database, or nothing
  bool pg_dump = false;                          // the backup's database came as a PostgreSQL dump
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
  // Releases a record (closes its engine, drops its staging database); null is nothing. Safe to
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
// here (`live_db_user` and psql) and holds nothing a plain dump never does; a SQLite file opens
// as a database and holds the panel's user table. Throws DatabaseRefused.
std::optional<BackupDatabase> read_backup_database(const std::string& extract_dir,
                                                   const std::string& live_db_user);

// Preparation. Returns nothing when <extract_dir>/root/instance holds neither postgres_dump.sql
// nor users.db; throws with the operator's reason when the backup's database cannot be staged
// (its record released first; StagingUnreachable when the database server cannot be reached).
// A dump is loaded as data (backup/restore/staging_load.hpp) into a staging database of its own
// role, and the engine reads it as that role: the live database's user never touches it.
std::shared_ptr<PreparedStaging> prepare_staging(const std::string& extract_dir,
                                                 const std::string& live_db_user,
                                                 const std::string& live_db_pass);
// The same for the restore check, which stages the backup's database as the restore would and
// then lets it go: a dump is loaded into a database named CHECK_STAGING_PREFIX and hex digits.
std::shared_ptr<PreparedStaging> prepare_check_staging(const std::string& extract_dir,
                                                       const std::string& live_db_user,
                                                       const std::string& live_db_pass);
// A plain-text dump holds at least one data row of table "user". Throws when it cannot be read.
bool dump_has_user_rows(const std::string& pg_dump_path);
// The first line of the dump, outside COPY data, that a plain pg_dump never writes: a backslash
// command other than \restrict / \unrestrict, or a COPY from or to a PROGRAM; nothing when
// there is none. Throws when the dump cannot be read.
std::optional<std::string> dump_foreign_command(const std::string& pg_dump_path);
inline constexpr const char* kForeignDumpCommands =
    "Restore aborted before changing anything: the backup's database dump holds commands that a "
    "plain dump does not contain.";

// Lifecycle. A staging name is STAGING_PREFIX (or, for the check's, CHECK_STAGING_PREFIX) and 4
// to 32 lower-case hex digits; it names the staging database and its role alike.
inline constexpr const char* STAGING_PREFIX = "restore_staging_";
inline constexpr const char* CHECK_STAGING_PREFIX = "restore_check_";
bool is_staging_database_name(const std::string& name);
// A new staging name of the prefix and 12 hex digits, held as in use by this process (no clean-up
// drops it) until release_staging().
std::string claim_staging_name(const std::string& prefix);
// Makes the staging role (logs in with the password, owns nothing else, is a member of no role,
// no superuser or other attribute) and its database, owned by it. Throws StagingUnreachable when
// the server cannot be reached, CommandFailed on another failure.
void create_staging_database(const std::string& name, const std::string& password);
// Drops one staging database (forced first, then plain) and its role; false for any other name,
// and when neither drop ended with status 0. Never throws.
bool drop_staging_database(const std::optional<std::string>& name);
// Drops the staging database and role of a claimed name and lets the name go; one whose drop
// failed is left to the next clean-up. Never throws.
void release_staging(const std::optional<std::string>& name);
// Drops every staging database and role PostgreSQL lists, of both kinds, but those that a
// preparation of this process uses: at start, when no check or restore runs yet. Never throws.
void cleanup_stale_staging();
// Drops again what release_staging() could not; before every preparation of a dump. Never throws.
void retry_staging_drops();
// Closes the record's engine, then drops its staging database. Safe to repeat; never throws.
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
