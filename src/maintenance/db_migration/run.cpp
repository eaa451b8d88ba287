#include "maintenance/db_migration/run.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "core/schema_upkeep.hpp"
#include "db/reset_sequences.hpp"
#include "db/schema.hpp"
#include "maintenance/db_migration/copy.hpp"
#include "maintenance/db_migration/log.hpp"
#include "maintenance/db_migration/marker.hpp"
#include "maintenance/db_migration/settings.hpp"

namespace tarvo::maintenance {
namespace fs = std::filesystem;
namespace {

const std::string BANNER(60, '=');
constexpr const char* kStoppedRowsRemoved =
    "The rows left by a move that stopped before its switch were removed from PostgreSQL.";

db::Options target_options(const MigrationTarget& target) {
  db::Options options;
  options.engine = db::Engine::postgres;
  options.pg.host = "localhost";
  options.pg.port = "";  // libpq's default (PGPORT when set)
  options.pg.user = target.user;
  options.pg.password = target.password;
  options.pg.dbname = target.dbname;
  options.pool_size = 2;
  options.max_overflow = 2;
  return options;
}

void safety_backup() {
  try {
    fs::create_directories(MIG_BACKUP_FOLDER);
    if (std::optional<std::string> found = mig_find_sqlite_db()) {
      const fs::path source(*found);
      const fs::path copy = fs::path(MIG_BACKUP_FOLDER) / source.filename();
      fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
      fs::permissions(copy, fs::status(source).permissions());
      fs::last_write_time(copy, fs::last_write_time(source));
      mig_log("Safety Backup saved to dataold/ directory.");
    }
  } catch (const std::exception& e) {
    mig_log(std::string("Backup Warning: ") + e.what());
  }
}

struct SqliteConn {
  sqlite3* conn = nullptr;
  ~SqliteConn() { sqlite3_close(conn); }
};
struct PgConn {
  PGconn* conn = nullptr;
  ~PgConn() { PQfinish(conn); }
};
struct RemoveFolder {
  std::string path;
  ~RemoveFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The one integer of a query on the snapshot; nothing when it returns no row.
std::optional<int64_t> lite_scalar(sqlite3* conn, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(conn);
    sqlite3_finalize(stmt);
    throw std::runtime_error(error);
  }
  int rc = sqlite3_step(stmt);
  std::optional<int64_t> out;
  if (rc == SQLITE_ROW) out = sqlite3_column_int64(stmt, 0);
  std::string error = rc == SQLITE_ROW || rc == SQLITE_DONE ? "" : sqlite3_errmsg(conn);
  sqlite3_finalize(stmt);
  if (!error.empty()) throw std::runtime_error(error);
  return out;
}

PGconn* connect_driver(const MigrationTarget& target) {
  const char* keys[] = {"host", "dbname", "user", "password", nullptr};
  const char* values[] = {"localhost", target.dbname.c_str(), target.user.c_str(),
                          target.password.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string error = PQerrorMessage(conn);
    PQfinish(conn);
    while (!error.empty() && error.back() == '\n') error.pop_back();
    throw std::runtime_error(error);
  }
  return conn;
}

// A target that holds rows of a copied table would keep them and skip the same ids of the
// SQLite file, and the switch would then hide the panel's own rows: the run stops before
// copying, with the settings left on SQLite.
void refuse_target_with_rows(db::Database& engine) {
  const std::vector<std::pair<std::string, int64_t>> held =
      target_rows_held(engine, {MIGRATION_TABLES.begin(), MIGRATION_TABLES.end()});
  if (held.empty()) return;
  std::string list;
  for (const auto& [table, count] : held) {
    list += (list.empty() ? "" : ", ") + table + " (" + std::to_string(count) + " rows)";
  }
  throw std::runtime_error("the PostgreSQL database " + std::string(DB_MIGRATE_NAME) +
                           " already holds rows: " + list +
                           "; nothing was copied and the panel stays on SQLite (empty that "
                           "database to migrate into it)");
}

// Once every table is copied: the tables that did not arrive whole, each with why. A table whose
// copy failed is named by its failure; every other table of the list must hold in PostgreSQL as
// many rows as the snapshot did, less those it held back (the target held none of them before
// the copy).
std::vector<std::string> tables_not_whole(db::Database& engine,
                                          const std::map<std::string, std::string>& failed,
                                          const std::map<std::string, TableCopy>& held_back,
                                          const std::map<std::string, int64_t>& snapshot_rows) {
  const std::vector<std::string> tables(MIGRATION_TABLES.begin(), MIGRATION_TABLES.end());
  const std::map<std::string, int64_t> target_rows = target_row_counts(engine, tables);
  std::vector<std::string> problems;
  for (const std::string& table : tables) {
    if (auto f = failed.find(table); f != failed.end()) {
      problems.push_back("table " + table + ": " + f->second);
      continue;
    }
    auto s = snapshot_rows.find(table);
    auto t = target_rows.find(table);
    const int64_t in_snapshot = s == snapshot_rows.end() ? 0 : s->second;
    const int64_t in_target = t == target_rows.end() ? 0 : t->second;
    auto h = held_back.find(table);
    if (in_snapshot == in_target + (h == held_back.end() ? 0 : h->second.held_back)) continue;
    std::string problem = "table " + table + ": " + std::to_string(in_snapshot) +
                          " rows in the SQLite snapshot, " + std::to_string(in_target) +
                          " in PostgreSQL";
    mig_log("Row count check failed for " + problem + ".");
    problems.push_back(problem);
  }
  return problems;
}

// The rows held back as they refer to rows that were not copied, table by table: a consequence
// of the tables named before them, not a fault of their own.
std::string held_back_text(const std::map<std::string, TableCopy>& held_back) {
  std::string text;
  for (const char* table : MIGRATION_TABLES) {
    auto it = held_back.find(table);
    if (it == held_back.end()) continue;
    std::string parents;
    for (const std::string& parent : it->second.held_back_for) {
      parents += (parents.empty() ? "" : ", ") + parent;
    }
    text += (text.empty() ? "" : "; ") + std::string("table ") + table + ": " +
            std::to_string(it->second.held_back) + " rows referring to rows of " + parents;
  }
  return text;
}

// The target's rows of every copied table removed: the move copies into empty tables only. The
// run refused a target holding rows of these tables unless it carries the move's mark, so every
// row they hold is a move's copy (or a row the schema upkeep adds where it finds none). Only the
// tables that hold rows are emptied, each in one statement with the others.
void empty_copied_tables(db::Database& engine, const char* done_line) {
  std::string list;
  for (const auto& [table, count] :
       target_rows_held(engine, {MIGRATION_TABLES.begin(), MIGRATION_TABLES.end()})) {
    list += (list.empty() ? "" : ", ") + db::quote_identifier(table);
  }
  if (list.empty()) return;
  db::UnitOfWork uow(engine);
  db::execute(uow, "TRUNCATE TABLE " + list + " RESTART IDENTITY CASCADE");
  uow.mark_written();
  uow.commit();
  if (done_line) mig_log(done_line);
}

}  // namespace

void execute_database_migration(const MigrationTarget& target, const MigrationRunOptions& options) {
  mig_progress(5);
  mig_log(BANNER);
  mig_log("STARTING SMART DATABASE MIGRATION");
  mig_log(BANNER);
  safety_backup();

  mig_progress(15);
  mig_install_dependencies();
  mig_progress(25);
  mig_setup_postgres(target, options.postgres_settle_seconds);

  std::optional<std::string> sqlite_path = mig_find_sqlite_db();
  if (!sqlite_path) {
    mig_log("No existing SQLite database found. Initializing fresh PostgreSQL...");
    db::Database engine(target_options(target));
    db::create_all(engine, core::all_tables());
    if (move_marked(engine)) {
      // The partial copy of a move that stopped is no data for the panel to start on.
      empty_copied_tables(engine, kStoppedRowsRemoved);
      unmark_move(engine, target.dbname);
    }
    mig_update_settings_file(target);
    mig_progress(100);
    mig_log("Fresh PostgreSQL database initialized successfully.");
    return;
  }

  mig_progress(35);
  const std::string snapshot = mig_prepare_snapshot(*sqlite_path);
  RemoveFolder snapshot_folder{fs::path(snapshot).parent_path().string()};
  mig_log("SQLite WAL snapshot created securely.");

  db::Database engine(target_options(target));
  std::vector<std::string> existing = target_table_names(engine);
  if (!existing.empty()) {
    mig_log("Schema already active (" + std::to_string(existing.size()) + " tables).");
    if (move_marked(engine)) {
      empty_copied_tables(engine, kStoppedRowsRemoved);
    } else {
      refuse_target_with_rows(engine);
    }
  }
  // From here on the target is this move's: a run after a stop may empty it.
  mark_move(engine, target.dbname);
  if (existing.empty()) {
    mig_log("Creating new database schema structures...");
    db::create_all(engine, core::all_tables());
    mig_log("Schema built.");
  }
  // The tables as the panel's own upkeep leaves them, so that every value is checked against
  // the columns the panel will run on; the rows that upkeep adds where it finds none give way
  // to the copied ones.
  core::run_table_steps(engine);
  empty_copied_tables(engine, nullptr);

  int64_t total = 0;
  std::map<std::string, std::string> failed;   // table -> why it did not arrive whole
  std::map<std::string, TableCopy> held_back;  // tables with rows held back
  RowsNotCopied not_copied;
  std::map<std::string, int64_t> snapshot_rows;
  {
    SqliteConn lite;
    if (sqlite3_open_v2(snapshot.c_str(), &lite.conn, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error(std::string("cannot open the snapshot: ") +
                               sqlite3_errmsg(lite.conn));
    }
    PgConn pg{connect_driver(target)};
    for (size_t i = 0; i < MIGRATION_TABLES.size(); ++i) {
      const std::string table = MIGRATION_TABLES[i];
      mig_progress(40 + static_cast<int>(static_cast<double>(i + 1) /
                                         static_cast<double>(MIGRATION_TABLES.size()) * 50));
      try {
        const bool present = lite_scalar(lite.conn,
                                         "SELECT 1 FROM sqlite_master WHERE type='table' AND "
                                         "name='" +
                                             table + "'")
                                 .has_value();
        if (!present) continue;
        int64_t count = lite_scalar(lite.conn, "SELECT COUNT(*) FROM " + table).value_or(0);
        snapshot_rows[table] = count;
        if (count == 0) continue;
        mig_log("Translating " + std::to_string(count) + " rows for table: [" + table + "]...");
        TableCopy copied = migrate_table_data(lite.conn, pg.conn, table, engine, not_copied);
        total += copied.rows;
        if (copied.failure) {
          failed[table] = *copied.failure;
          not_copied.tables.insert(table);
        } else if (copied.held_back > 0) {
          not_copied.ids[table] = copied.held_back_ids;
          mig_log("   => Held back " + std::to_string(copied.held_back) +
                  " rows that refer to rows not copied.");
          held_back.emplace(table, copied);
        }
        mig_log("   => Verified and injected " + std::to_string(copied.rows) +
                " rows into PostgreSQL.");
      } catch (const std::exception& e) {
        failed.emplace(table, e.what());
        not_copied.tables.insert(table);
        mig_log("Error skipping table " + table + ": " + e.what());
      }
    }
  }

  // The switch is the last step: a table that did not arrive whole keeps the panel on SQLite.
  if (std::vector<std::string> problems =
          tables_not_whole(engine, failed, held_back, snapshot_rows);
      !problems.empty()) {
    std::string list;
    for (const std::string& problem : problems) list += (list.empty() ? "" : "; ") + problem;
    if (!held_back.empty()) {
      list += ". Held back with them, as they refer to rows that were not copied: " +
              held_back_text(held_back);
    }
    empty_copied_tables(engine, "The rows copied before the stop were removed from PostgreSQL.");
    throw std::runtime_error(
        "the move stopped before the switch and the panel stays on SQLite, as not every table "
        "was copied whole: " +
        list + ". The rows copied so far were removed from the PostgreSQL database " +
        DB_MIGRATE_NAME + "; mend what is named and migrate again.");
  }

  mig_progress(95);
  mig_log("Resetting Primary Key sequences...");
  db::reset_sequences_safe(engine);
  // The mark goes just before the settings switch: a stop between the two leaves a whole copy
  // that a new move refuses to empty, never a panel running on a database a move may empty.
  unmark_move(engine, target.dbname);
  mig_update_settings_file(target);
  mig_progress(100);
  mig_log(BANNER);
  mig_log("MIGRATION COMPLETED SUCCESSFULLY! (" + std::to_string(total) + " total rows processed)");
  mig_log(BANNER);
}

}  // namespace tarvo::maintenance
