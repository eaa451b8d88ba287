#pragma once
// One table copied from the SQLite snapshot into the same table of the PostgreSQL database:
// rows whose id the target holds already are left alone, source columns the target lacks and
// NULL values are left out (the target's defaults apply), booleans and JSON documents are
// converted. The table is written in one transaction, whole or not at all.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"

struct sqlite3;
struct pg_conn;

namespace tarvo::maintenance {

// The table names of the target's default schema, in the catalog's order.
std::vector<std::string> target_table_names(db::Database& engine);

// The row counts of the tables of the list that the target holds; tables it lacks are left out.
std::map<std::string, int64_t> target_row_counts(db::Database& engine,
                                                 const std::vector<std::string>& tables);

// The tables of the list that the target holds rows of, in the list's order, with their row
// counts; tables the target lacks or holds empty are left out.
std::vector<std::pair<std::string, int64_t>> target_rows_held(
    db::Database& engine, const std::vector<std::string>& tables);

// True when the target's default schema lists the table (exact comparison).
bool table_exists(db::Database& engine, const std::string& table_name);

// The rows of the tables copied so far that PostgreSQL does not hold, for the tables that refer
// to them: a table that failed as a whole, and the ids of rows left out of the others.
struct RowsNotCopied {
  std::set<std::string> tables;
  std::map<std::string, std::set<std::string>> ids;  // table -> ids (their decimal text)
  bool misses(const std::string& table, const std::string& id) const;
};

// How many refused rows of one table a failure names; it counts them all.
inline constexpr size_t MIG_NAMED_ROWS = 10;

// What the copy of one table did: the rows inserted and, when the table could not be copied
// whole (nothing of it stays), why: "<n> rows refused: " and the rows at fault, each by its id
// (or its key columns) with the column or the server's reason ("row id=2: column x holds ..."),
// the first MIG_NAMED_ROWS of them ("<n> rows refused, the first 10 named: ..."), or the error
// that stopped the table. Rows that refer to a row the target does not hold (RowsNotCopied)
// are held back, counted and listed apart: the table's own rows went in without them.
struct TableCopy {
  int64_t rows = 0;
  std::optional<std::string> failure;
  int64_t held_back = 0;
  std::set<std::string> held_back_ids;  // the ids of the held-back rows that have one
  std::set<std::string> held_back_for;  // the tables whose missing rows they refer to
};

// Copies the table. No rows when the target lacks the table ("Skipping: Table <t> does not exist
// in target DB."), when it has no columns or the source no rows. A value that PostgreSQL could
// not store as it is (a text holding a NUL byte, a text longer than its column's declared
// length) is looked for in every row before anything is written; a row the server refuses is
// found with the rest of them, each row tried on its own once one failed. Either way the call's
// inserts are rolled back, "CRITICAL ERROR migrating table <t>: <failure>" is logged and the
// failure comes back. A row whose foreign key names a row of `not_copied` is held back. Only a
// failed rollback (or a failed log line) throws. `conn_pg` must be in no transaction; it is left
// in none.
TableCopy migrate_table_data(sqlite3* conn_lite, pg_conn* conn_pg, const std::string& table_name,
                             db::Database& engine, const RowsNotCopied& not_copied = {},
                             const std::string& id_column = "id");

}  // namespace tarvo::maintenance
