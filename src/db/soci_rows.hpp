#pragma once
// Integers of a row that SOCI read. SOCI's SQLite back end reads a column declared INTEGER
// (every row id among them) as a 32-bit int, which cuts a larger value to its low 32 bits; the
// statement the row came from still stands on that row and gives the value at its full width.
#include <soci/soci.h>

#include <cstddef>
#include <cstdint>

namespace sqlite_api {
struct sqlite3_stmt;
}

namespace tarvo::db {

// The SQLite statement under a SOCI statement of a SQLite session.
sqlite_api::sqlite3_stmt* sqlite_statement(soci::statement& st);

// The value of a row's column of an integer kind (dt_integer or dt_long_long) that is not
// NULL. `statement` is the SQLite statement standing on the row (nullptr on another engine).
int64_t row_integer(const soci::row& row, std::size_t i, sqlite_api::sqlite3_stmt* statement);

}  // namespace tarvo::db
