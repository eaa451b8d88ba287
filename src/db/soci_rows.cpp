#include "db/soci_rows.hpp"

#include <soci/sqlite3/soci-sqlite3.h>

namespace tarvo::db {

sqlite_api::sqlite3_stmt* sqlite_statement(soci::statement& st) {
  return static_cast<soci::sqlite3_statement_backend*>(st.get_backend())->stmt_;
}

int64_t row_integer(const soci::row& row, std::size_t i, sqlite_api::sqlite3_stmt* statement) {
  if (row.get_properties(i).get_data_type() == soci::dt_long_long) return row.get<long long>(i);
  if (!statement) return row.get<int>(i);
  // Taken as a value: its reading goes without the connection's lock, which sqlite3_column_*
  // takes at every call (a connection serves one unit of work, on one thread, at a time).
  return sqlite3_value_int64(sqlite3_column_value(statement, static_cast<int>(i)));
}

}  // namespace tarvo::db
