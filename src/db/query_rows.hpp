#pragma once
// The rows a query stands on as its readers take them: SOCI's row (with the SQLite statement
// under it, none on PostgreSQL), or the SQLite statement itself with the kinds SOCI described
// its columns as; and the texts query() gives of their values.
#include <soci/soci.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "db/model.hpp"

namespace sqlite_api {
struct sqlite3_stmt;
}

namespace tarvo::db {

struct TypedRow::SociRow {
  const soci::row* row;
  sqlite_api::sqlite3_stmt* statement;
};

struct TypedRow::EngineRow {
  sqlite_api::sqlite3_stmt* statement;
  const std::vector<soci::data_type>* kinds;
};

namespace detail {

// The text of a value of a row as SOCI read it from `statement` (nullptr on PostgreSQL).
std::optional<std::string> cell_text(const soci::row& row, size_t i,
                                     sqlite_api::sqlite3_stmt* statement);
// cell_text of a value of the row a SQLite statement stands on.
std::optional<std::string> engine_cell_text(const TypedRow::EngineRow& row, size_t i);

}  // namespace detail
}  // namespace tarvo::db
