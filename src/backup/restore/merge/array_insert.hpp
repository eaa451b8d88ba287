#pragma once
// PostgreSQL: many rows of a table written by one statement that binds one array a column
// ("INSERT ... SELECT * FROM unnest(...)"). A multi-row VALUES statement binds a value a row and
// column, and the client library looks each one up by its name among all of the statement's:
// at five hundred rows that lookup costs more than the server's insert.
#include <cstdint>
#include <string>
#include <vector>

#include "db/model.hpp"

namespace tarvo::backup {

// Inserts `rows` (each a value for every one of `columns`, in that order) into `table`. The
// values go in as the database layer binds them: integers, numbers and texts as they are,
// booleans as true or false, times in the stored text form (a time with zone as UTC).
void insert_by_column_arrays(db::UnitOfWork& uow, const db::Table& table,
                             const std::vector<std::string>& columns,
                             const std::vector<std::vector<db::Value>>& rows);
// The same, giving the ids the database drew for the rows, in the rows' order.
std::vector<int64_t> insert_by_column_arrays_returning_ids(
    db::UnitOfWork& uow, const db::Table& table, const std::vector<std::string>& columns,
    const std::vector<std::vector<db::Value>>& rows);

// Whether the table has an id column and exactly `columns` beside it: a writer that names the
// columns itself is only used while they are all of the table's.
bool table_has_exactly(const db::Table& table, const std::vector<std::string>& columns);

// The PostgreSQL array literal of the values ({"a","b\"c",NULL}).
std::string pg_array_literal(const std::vector<const db::Value*>& values, db::ColumnType type);

}  // namespace tarvo::backup
