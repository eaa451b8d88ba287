#pragma once
// One table copied from the SQLite snapshot into the same table of the PostgreSQL database:
// rows whose id the target holds already are left alone, source columns the target lacks and
// NULL values are left out (the target's defaults apply), booleans and JSON documents are
// converted. The table is written in one transaction, whole or not at all.
#include <cstdint>
#include <map>
#include <optional>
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

// What the copy of one table did: the rows inserted and, when the table could not be copied
// whole (nothing of it stays), why, naming the row (its id, or its key columns) and the column
// where one is at fault.
struct TableCopy {
  int64_t rows = 0;
  std::optional<std::string> failure;
};

// Copies the table. No rows when the target lacks the table ("Skipping: Table <t> does not exist
// in target DB."), when it has no columns or the source no rows. A value that PostgreSQL could
// not store as it is (a text holding a NUL byte, a text longer than its column's declared
// length) and any error of the copy roll the call's inserts back, log "CRITICAL ERROR migrating
// table <t>: <error>" and come back as the failure. Only a failed rollback (or a failed log line)
// throws. `conn_pg` must be in no transaction; it is left in none.
TableCopy migrate_table_data(sqlite3* conn_lite, pg_conn* conn_pg, const std::string& table_name,
                             db::Database& engine, const std::string& id_column = "id");

}  // namespace tarvo::maintenance
