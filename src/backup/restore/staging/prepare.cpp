// Staging a backup's database: the rows of its PostgreSQL dump loaded into a SQLite file of the
// panel's own, or its SQLite file opened where it was extracted, then aligned with the declared
// schema and read back.
#include <soci/soci.h>
#include <sys/stat.h>

#include "backup/constants.hpp"
#include "backup/errors.hpp"
#include "backup/restore/staging.hpp"
#include "backup/restore/staging/load.hpp"
#include "backup/restore/staging/read.hpp"
#include "backup/restore/staging/schema.hpp"
#include "backup/restore/staging/settings.hpp"
#include "backup/restore/staging/values.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "db/model.hpp"

namespace tarvo::backup {

namespace {

constexpr const char* kAborted = "Restore aborted before changing anything: ";

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

DatabaseRefused::DatabaseRefused(const std::string& reason)
    : BackupError(std::string(kAborted) + reason + "."), reason_(reason) {}

std::optional<BackupDatabase> read_backup_database(const std::string& extract_dir,
                                                   const std::string& live_db_user) {
  BackupDatabase found{extract_dir + "/" + POSTGRES_DUMP_MEMBER, POSTGRES_DUMP_MEMBER, true};
  if (!exists(found.path)) {
    found = {extract_dir + "/" + SQLITE_DB_MEMBER, SQLITE_DB_MEMBER, false};
    if (!exists(found.path)) return std::nullopt;
  }
  const std::string named = std::string("the backup's database ") + found.member;
  struct stat st {};
  if (::lstat(found.path.c_str(), &st) != 0) throw DatabaseRefused(named + " cannot be read");
  if (S_ISDIR(st.st_mode)) throw DatabaseRefused(named + " is a folder, not a file");
  if (S_ISLNK(st.st_mode)) throw DatabaseRefused(named + " is a symbolic link, not a file");
  if (!S_ISREG(st.st_mode)) throw DatabaseRefused(named + " is not a regular file");
  if (st.st_nlink > 1) throw DatabaseRefused(named + " is a hard link, not a file of its own");
  if (st.st_size == 0) throw DatabaseRefused(named + " is empty");
  if (found.pg_dump) {
    if (live_db_user.empty()) {
      throw DatabaseRefused(
          "this backup comes from a PostgreSQL panel, but this server is not running the panel "
          "on PostgreSQL");
    }
    try {
      DumpVisitor statements;  // the statements alone: no row is decoded
      read_dump_file(found.path, statements);
    } catch (const DumpForeign& e) {
      log::error("Restore: refused the backup's database dump: {}", log::shown(e.reason()));
      throw DatabaseRefused(e.reason());
    } catch (const DumpDamaged& e) {
      log::error("Restore: refused the backup's database dump: {}", log::shown(e.reason()));
      throw DatabaseRefused(e.reason());
    } catch (const std::runtime_error& e) {
      throw DatabaseRefused(named + " cannot be read");
    }
    return found;
  }
  std::int64_t user_tables = 0;
  try {
    db::Options options;
    options.sqlite_path = found.path;
    db::Database file(options);
    db::UnitOfWork read(file);
    std::vector<db::Row> rows =
        db::query(read, "SELECT count(*) FROM sqlite_master WHERE name = 'user'");
    if (!rows.empty() && rows.front().values.front()) {
      user_tables = std::stoll(*rows.front().values.front());
    }
  } catch (const std::exception& e) {
    std::string said = first_error_line(e.what(), 200);
    if (said.rfind("sqlite3_", 0) == 0 && said.find(": ") != std::string::npos) {
      said = said.substr(said.find(": ") + 2);
    }
    throw DatabaseRefused(named + " does not open as a SQLite database (" + said + ")");
  }
  if (user_tables == 0) {
    throw DatabaseRefused(named + " is not the panel's database: it holds no user table");
  }
  return found;
}

// The live user's password is not used: nothing of the staging reaches the database server.
std::shared_ptr<PreparedStaging> prepare_staging(const std::string& extract_dir,
                                                 const std::string& live_db_user,
                                                 const std::string& live_db_pass) {
  (void)live_db_pass;
  const std::optional<BackupDatabase> found = read_backup_database(extract_dir, live_db_user);
  if (!found) return nullptr;
  // The settings a restore onto a new panel takes whole, by the settings forms' rules.
  if (std::vector<std::string> settings = backup_settings_problems(extract_dir);
      !settings.empty()) {
    throw BackupError(std::string(kAborted) + settings_problems_reason(settings) + ".");
  }
  const bool has_dump = found->pg_dump;

  auto prepared = std::make_shared<PreparedStaging>();
  prepared->pg_dump = has_dump;
  try {
    db::Options options;
    options.sqlite_path = found->path;
    if (has_dump) {
      // The dump's rows go into a SQLite file of the panel's own beside the extraction; from
      // there on the road is a SQLite backup's.
      const std::string file = extract_dir + "/" + STAGING_FILE_NAME;
      prepared->staging_file = file;
      StagingLoad load = load_dump_into_staging(found->path, file);
      prepared->sequences = std::move(load.sequences);
      options.sqlite_path = file;
      options.watched_tables = {};
    }
    prepared->engine = std::make_shared<db::Database>(options);

    // A table without what the merge tells its rows apart by is no table of the panel's: the
    // alignment would add those columns empty.
    if (std::vector<std::string> lacking = staged_tables_lacking_keys(*prepared->engine);
        !lacking.empty()) {
      std::string listed;
      for (size_t i = 0; i < lacking.size() && i < 3; ++i) listed += (i ? "; " : "") + lacking[i];
      throw DatabaseRefused("the backup's database " + found->member +
                            " is not the panel's database: its table " + listed);
    }
    prepared->report = align_staging_schema(*prepared->engine);
    const size_t columns = prepared->report["columns_added"].size();
    const size_t tables = prepared->report["tables_created"].size();
    if (columns > 0 || tables > 0) {
      log::info(
          "Restore: backup comes from an older panel version; brought its database up to date "
          "({} column(s), {} table(s) added)",
          columns, tables);
    }
    std::vector<std::string> problems = verify_staging(*prepared->engine);
    if (problems.empty()) {
      // Every value the merge will take, against its column's kind and rule, first: a value the
      // merge's own readers could not take is named by its table, row and column.
      std::optional<StagedValueProblems> values;
      try {
        values = check_staged_values(*prepared->engine);
      } catch (const std::exception& e) {
        // A table the engine cannot read at all: the merge's reader below names it.
        log::warning("Restore: the backup's values could not all be checked: {}", e.what());
      }
      if (values && !values->empty()) {
        throw BackupError(std::string(kAborted) + values->reason() + ".");
      }
      // Then every row the merge will read, as it reads them (within the read's bound).
      problems = read_staged_tables(*prepared->engine);
    }
    if (!problems.empty()) {
      std::string listed;
      for (size_t i = 0; i < problems.size() && i < 3; ++i) {
        listed += (i ? "; " : "") + problems[i];
      }
      throw BackupError(std::string(kAborted) + "the backup's database could not be read (" +
                        listed + ")");
    }
  } catch (...) {
    dispose_staging(prepared);
    throw;
  }
  return prepared;
}

std::shared_ptr<PreparedStaging> prepare_check_staging(const std::string& extract_dir,
                                                       const std::string& live_db_user,
                                                       const std::string& live_db_pass) {
  return prepare_staging(extract_dir, live_db_user, live_db_pass);
}

StagingSteps default_staging_steps() {
  return {
      .prepare = prepare_staging, .dispose = dispose_staging, .note_failure = note_staging_failure};
}

}  // namespace tarvo::backup
