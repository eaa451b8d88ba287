/*
 * Adds the declared tables and columns that a staged backup database lacks, and separately reads
 * the declared tables back to find those that fail. The alignment first notes which tables exist,
 * then adds absent columns one statement and one transaction at a time, and creates the absent
 * tables together at the end. Columns added to a table that may already hold rows get their
 * DEFAULT literal from column_default_sql. The read-back changes nothing: it tries a whole table
 * at once and narrows the fault down only when that read fails.
 */
#include "backup/restore/staging/schema.hpp"

#include <soci/soci.h>

#include "backup/restore/staging.hpp"
#include "backup/restore/staging/load.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/schema_upkeep.hpp"
#include "db/model.hpp"
#include "db/sql_quote.hpp"

namespace tarvo::backup {

namespace {

// The literal of a declared constant default.
std::string constant_sql(const db::Column& column, db::Engine engine) {
  // Numbers go into the statement bare, as they were declared; kinds outside the cases listed here
  // pass through the quoting of the default branch.
  switch (column.type) {
    case db::ColumnType::boolean: {
      const bool on = column.default_value == "true" || column.default_value == "1";
      if (engine == db::Engine::postgres) return on ? "TRUE" : "FALSE";
      return on ? "1" : "0";
    }
    case db::ColumnType::integer:
    case db::ColumnType::big_integer:
    case db::ColumnType::floating:
    case db::ColumnType::numeric:
      return column.default_value;
    default:
      return db::sql_quoted(column.default_value, '\'');
  }
}

}  // namespace

std::optional<std::string> column_default_sql(const db::Column& column, db::Engine engine) {
  // A declared constant first; else a required, non-key column gets the fall-back of its kind
  // (a default taken at insert time is no constant).
  if (column.insert_default == db::ColumnDefault::constant) return constant_sql(column, engine);
  // An optional column needs no literal, since rows already there simply take NULL. A key column
  // gets none either: one constant shared by those rows could not tell them apart.
  if (!column.required || column.primary_key) return std::nullopt;
  switch (column.type) {
    case db::ColumnType::boolean:
      return engine == db::Engine::postgres ? "FALSE" : "0";
    case db::ColumnType::integer:
    case db::ColumnType::big_integer:
    case db::ColumnType::floating:
    case db::ColumnType::numeric:
      return "0";
    case db::ColumnType::string:
    case db::ColumnType::text:
      return "''";
    case db::ColumnType::date:
    case db::ColumnType::datetime:
    case db::ColumnType::datetime_tz:
      // The moment is fixed as text while the statement is built, so the rows already in the table
      // all receive the same one.
      return "'" + timeutil::strftime(timeutil::now_local(), "%Y-%m-%d %H:%M:%S") + "'";
    case db::ColumnType::json:
      break;
  }
  return std::nullopt;
}

pyjson::Json align_staging_schema(db::Database& staging) {
  pyjson::Json columns_added = pyjson::Json::array();
  pyjson::Json tables_created = pyjson::Json::array();
  const db::Engine engine = staging.engine();
  const std::vector<const db::Table*> tables = core::all_tables();
  // present[i] answers for tables[i], so both must keep the same order. The unit that looks ends
  // with the block below, before the first ALTER opens its own.
  std::vector<bool> present;
  {
    db::UnitOfWork look(staging);
    db::Inspector inspector(look.raw(), engine);
    for (const db::Table* table : tables) present.push_back(inspector.has_table(table->name));
  }
  std::vector<const db::Table*> missing;
  for (size_t i = 0; i < tables.size(); ++i) {
    const db::Table& table = *tables[i];
    if (!present[i]) {
      // An absent table gets its columns when create_all makes it, so it skips the column
      // comparison.
      missing.push_back(&table);
      continue;
    }
    std::vector<std::string> have;
    {
      db::UnitOfWork look(staging);
      have = db::Inspector(look.raw(), engine).column_names(table.name);
    }
    for (const db::Column& column : table.columns) {
      // Only the name decides. A column that exists with another type or length is left as it is.
      if (std::find(have.begin(), have.end(), column.name) != have.end()) continue;
      std::string sql = "ALTER TABLE " + db::quote_identifier(table.name) + " ADD COLUMN " +
                        db::quote_identifier(column.name) + " " +
                        db::column_sql_type(column, engine);
      // A required integer column without a declared constant is added with DEFAULT 0; an optional
      // one without a constant gets no DEFAULT clause.
      if (std::optional<std::string> literal = column_default_sql(column, engine)) {
        sql += " DEFAULT " + *literal;
      }
      try {
        // One unit for each column: PostgreSQL refuses further statements in a transaction after
        // an error, so a shared unit would let one failed addition take the following ones with
        // it.
        db::UnitOfWork add(staging);
        add.sql() << sql;
        add.mark_written();
        add.commit();
        // Noted only after the commit, so the result names no column whose addition failed.
        columns_added.push_back(table.name + "." + column.name);
      } catch (const std::exception& e) {
        throw_if_staging_disk_full(e, staging);
        log::warning("Restore: could not add {}.{} to the backup's database: {}",
                     log::shown(table.name), log::shown(column.name), e.what());
      }
    }
  }
  if (!missing.empty()) {
    try {
      db::create_all(staging, missing);
      // The names are listed after create_all has returned for the whole set; if it throws,
      // tables_created stays empty.
      for (const db::Table* table : missing) tables_created.push_back(table->name);
    } catch (const std::exception& e) {
      throw_if_staging_disk_full(e, staging);
      log::warning("Restore: could not create missing tables in the backup's database: {}",
                   e.what());
    }
  }
  return {{"tables_created", tables_created}, {"columns_added", columns_added}};
}

namespace {

// Runs one read; false when it fails (the database's text is logged). The unit is rolled back
// in every case; an error of the rollback is ignored.
bool readable(db::UnitOfWork& read, const std::string& table, const std::string& what) {
  bool ok = true;
  try {
    // Only an error counts as unreadable, so a table without rows passes.
    db::query(read, "SELECT " + what + " FROM " + db::quote_identifier(table) + " LIMIT 1");
  } catch (const std::exception& e) {
    log::warning("Restore: could not read {} of {} in the backup's database: {}", what,
                 log::shown(table), e.what());
    ok = false;
  }
  try {
    // This also ends a transaction that the failed statement has spoiled, which lets the caller go
    // on using the same unit for its next read.
    read.rollback();
  } catch (const std::exception&) {
  }
  return ok;
}

// What of the table cannot be read: the table itself, or its first column that cannot.
std::string unreadable_part(db::UnitOfWork& read, const db::Table& table) {
  // The constant 1 touches no column, so a failure here concerns the table itself. If this and
  // each single column pass, only the combined list is left to blame.
  if (!readable(read, table.name, "1")) return "the table cannot be read";
  for (const db::Column& column : table.columns) {
    if (!readable(read, table.name, db::quote_identifier(column.name))) {
      return "column " + column.name + " cannot be read";
    }
  }
  return "its columns cannot be read together";
}

}  // namespace

std::vector<std::string> verify_staging(db::Database& staging) {
  std::vector<std::string> problems;
  db::UnitOfWork read(staging);
  read.raw();  // the connection: an error here reaches the caller
  for (const db::Table* table : core::all_tables()) {
    std::string list;
    for (const db::Column& column : table->columns) {
      list += (list.empty() ? "" : ", ") + db::quote_identifier(column.name);
    }
    // A table that reads well costs one query; the search column by column runs only after a
    // failure.
    if (!readable(read, table->name, list)) {
      problems.push_back(table->name + ": " + unreadable_part(read, *table));
    }
  }
  return problems;
}

}  // namespace tarvo::backup
