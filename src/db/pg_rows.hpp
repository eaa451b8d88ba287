#pragma once
// The rows of a PostgreSQL query read where libpq holds them: SOCI's PostgreSQL back end reads
// a statement's whole result at once and then copies each row's values into its row, a text
// or a number per value. These readers take the values from that result, with what SOCI's row
// would give for each.
#include <libpq-fe.h>
#include <soci/soci.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/model.hpp"

namespace tarvo::db {

struct TypedRow::PgRow {
  const PGresult* result = nullptr;
  int row = 0;
};

// The whole result of a query SOCI ran on PostgreSQL, when SOCI holds all its rows (not a row
// at a time) and every column is an integer, a floating-point number or a text of the kinds
// SOCI described (`kinds`); nullptr otherwise, when the rows go through SOCI's row.
const PGresult* pg_whole_result(soci::statement& st, const std::vector<soci::data_type>& kinds);

namespace pg_rows {

// TypedRow::value, TypedRow::id and query()'s text of a value of `row`. A value that SOCI could
// not convert throws SOCI's error.
Value value(const TypedRow::PgRow& row, std::size_t i, ColumnType type);
std::optional<int64_t> id(const TypedRow::PgRow& row, std::size_t i);
std::optional<std::string> cell_text(const TypedRow::PgRow& row, std::size_t i);
// TypedRow::read_into of the kinds that go without a Value: false when `out` is to be given
// value(row, i, type) instead.
template <class T>
bool read_into(const TypedRow::PgRow& row, std::size_t i, ColumnType type, T& out);

}  // namespace pg_rows
}  // namespace tarvo::db
