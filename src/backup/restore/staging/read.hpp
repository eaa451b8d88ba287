#pragma once
// The staged tables as the database merge reads them: which tables it copies, under which label
// a failed read of each is noted, the columns it tells their rows apart by, and its own reader
// of each. The staging preparation (the restore's and the check's alike) looks at a staged
// database through them before the merge does: a table that lacks the columns the merge needs
// marks a database that is not the panel's, and a table that cannot be read the way the merge
// reads it is named before anything live changes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/model.hpp"

namespace tarvo::backup {

// One table the merge copies from the staging database.
struct StagedTable {
  const db::Table* table = nullptr;
  std::string label;  // the merge's label for a failed read of it
  // The columns the merge matches its rows by; those of them without a default of the schema's
  // own must be in the backup's table.
  std::vector<std::string> key_columns;
  // The merge's reader of the table with a WHERE/LIMIT tail: each row read is counted by
  // calling `row`, none is kept.
  std::function<void(db::UnitOfWork&, const std::string&, const db::Params&,
                     const std::function<void()>&)>
      read;
};

// Every table the merge copies, in the merge's order.
const std::vector<StagedTable>& staged_tables();
// The name of the table the merge reads under `label`, or nothing.
std::optional<std::string> staged_table_of_label(const std::string& label);

// "<table> has no column <c>" (or "has no columns <a>, <b>") for each table of the staged
// database that exists there but lacks key columns without a default; a table it lacks is none
// (alignment creates it). Read before the alignment, which would add those columns empty.
std::vector<std::string> staged_tables_lacking_keys(db::Database& staging);

// How far the read of the staged tables goes: at most `rows_per_table` rows of each table, and no
// further table is begun once `seconds` have passed since the first. The staging is a SQLite
// file (a PostgreSQL backup's rows are loaded into one too), which streams its rows.
struct StagedReadBound {
  int64_t rows_per_table = 200000;
  double seconds = 120;
};
// Reads every staged table with the merge's own reader, within the bound; "<table>: <first line
// of the error, 200 characters>" for each table that cannot be read. A table whose reading
// stopped at the bound is logged, its rest left to the merge.
std::vector<std::string> read_staged_tables(db::Database& staging,
                                            const StagedReadBound& bound = {});

}  // namespace tarvo::backup
