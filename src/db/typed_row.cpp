/*
 * Reads single cells of a query's row as text, as a typed value or as an integer id. A TypedRow
 * stands on one of three sources, tried in this order: a SQLite statement (engine_), PostgreSQL
 * rows (pg_) and a SOCI row. SQLite cells go through SqliteCell to the shared cell readers; SOCI
 * cells are returned directly where the kind already fits the wanted type, and otherwise pass
 * through cell_text and read_member_value.
 */
#include "db/model.hpp"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <ctime>
#include <string_view>

#include "base/pytext.hpp"
#include "db/cell_read.hpp"
#include "db/pg_rows.hpp"
#include "db/query_rows.hpp"
#include "db/soci_rows.hpp"

namespace tarvo::db {
namespace {

// A value of the row a SQLite statement stands on, taken once: reading it goes without the
// connection's lock that every sqlite3_column_* call takes (the connection serves one unit of
// work, on one thread, at a time), and converts it as those calls do.
sqlite_api::sqlite3_value* column_value(const TypedRow::EngineRow& row, size_t i) {
  return sqlite3_column_value(row.statement, static_cast<int>(i));
}

// The view borrows memory that SQLite owns: it must be used or copied before the statement steps
// on or the value is converted again. A null pointer gives an empty view, so callers that must
// tell NULL from "" check the value's type first.
std::string_view engine_text(sqlite_api::sqlite3_value* value) {
  // Text before bytes: sqlite3_value_text may convert the value, and the byte count has to be that
  // of the converted form.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const int bytes = sqlite3_value_bytes(value);
  return text ? std::string_view(text, static_cast<size_t>(bytes)) : std::string_view();
}

// A SQLite column's value as the cell readers read it: its kind is the column's as SOCI
// described it, a NULL whatever the column.
struct SqliteCell {
  sqlite_api::sqlite3_value* value;
  soci::data_type column_kind;
  detail::CellKind kind() const {
    // NULL is asked of the value itself, since the column's kind says nothing about a single row.
    // Otherwise the column's kind decides, not the value's storage class: text in a column
    // described as dt_integer is still read as a whole number, by SQLite's own conversion.
    if (sqlite3_value_type(value) == SQLITE_NULL) return detail::CellKind::null;
    if (column_kind == soci::dt_integer || column_kind == soci::dt_long_long)
      return detail::CellKind::whole;
    if (column_kind == soci::dt_double) return detail::CellKind::number;
    // Kinds without a branch above, dates among them, are read as text.
    return detail::CellKind::text;
  }
  int64_t whole() const { return sqlite3_value_int64(value); }
  double number() const { return sqlite3_value_double(value); }
  std::string_view text() const { return engine_text(value); }
};

// TypedRow::value and TypedRow::id of a row on a SQLite statement.
Value engine_value(const TypedRow::EngineRow& row, size_t i, ColumnType type) {
  return detail::cell_value(SqliteCell{column_value(row, i), (*row.kinds)[i]}, type);
}

std::optional<int64_t> engine_id(const TypedRow::EngineRow& row, size_t i) {
  return detail::cell_id(SqliteCell{column_value(row, i), (*row.kinds)[i]});
}

}  // namespace

std::optional<std::string> detail::cell_text(const soci::row& row, size_t i,
                                             sqlite_api::sqlite3_stmt* statement) {
  if (row.get_indicator(i) == soci::i_null) return std::nullopt;
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_integer:
    case soci::dt_long_long:
      // Through row_integer rather than row.get<int>, so that an id such as 4294967301 does not
      // come out as 5.
      return std::to_string(row_integer(row, i, statement));
    case soci::dt_unsigned_long_long:
      return std::to_string(row.get<unsigned long long>(i));
    case soci::dt_double:
      return pytext::float_repr(row.get<double>(i));
    case soci::dt_date: {
      std::tm t = row.get<std::tm>(i);
      // std::tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 is January
      // 2024. The last field is 0 because std::tm has no fraction of a second.
      DateTime dt{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0};
      return timeutil::to_db_text(dt);
    }
    default:
      return row.get<std::string>(i);
  }
}

// The counterpart of cell_text for a row on a SQLite statement; both write integers and doubles
// the same way, so a cell's text does not depend on the path it was read by.
std::optional<std::string> detail::engine_cell_text(const TypedRow::EngineRow& row, size_t i) {
  sqlite_api::sqlite3_value* value = column_value(row, i);
  if (sqlite3_value_type(value) == SQLITE_NULL) return std::nullopt;
  switch ((*row.kinds)[i]) {
    case soci::dt_integer:
    case soci::dt_long_long:
      return std::to_string(sqlite3_value_int64(value));
    case soci::dt_double:
      return pytext::float_repr(sqlite3_value_double(value));
    default:
      // Copied into a string, because the view ends with the row.
      return std::string(engine_text(value));
  }
}

// The NULL check comes before any get, as SOCI throws when a plain type is read from a null cell.
Value TypedRow::value(size_t i, ColumnType type) const {
  if (engine_) return engine_value(*engine_, i, type);
  if (pg_) return pg_rows::value(*pg_, i, type);
  const soci::row& r = *row_->row;
  if (r.get_indicator(i) == soci::i_null) return std::monostate{};
  const soci::data_type kind = r.get_properties(i).get_data_type();
  const bool whole = kind == soci::dt_integer || kind == soci::dt_long_long;
  // Called only where whole is true, which row_integer requires.
  auto integer = [&]() -> int64_t { return row_integer(r, i, row_->statement); };
  // The values whose text form reads back as the same value go without it; every other one
  // goes through its text, as query() gives it.
  switch (type) {
    case ColumnType::integer:
    case ColumnType::big_integer:
      if (whole) return integer();
      break;
    case ColumnType::floating:
    case ColumnType::numeric:
      if (whole) return static_cast<double>(integer());
      if (kind == soci::dt_double) return r.get<double>(i);
      break;
    case ColumnType::boolean:
      // Any nonzero number is true: 2 reads as true, 0 as false.
      if (whole) return integer() != 0;
      break;
    case ColumnType::string:
    case ColumnType::text:
    case ColumnType::json:
      if (kind == soci::dt_string) return r.get<std::string>(i);
      break;
    // Dates and date-times have no direct form here. They take the text path, as does a mismatch
    // such as an integer cell 7 wanted as a string: cell_text gives "7" and read_member_value
    // makes the value from it.
    default:
      break;
  }
  return detail::read_member_value(detail::cell_text(r, i, row_->statement), type);
}

// Empty for a NULL key. An id held in a column that is not of an integer kind is parsed from its
// text.
std::optional<int64_t> TypedRow::id(size_t i) const {
  if (engine_) return engine_id(*engine_, i);
  if (pg_) return pg_rows::id(*pg_, i);
  const soci::row& r = *row_->row;
  if (r.get_indicator(i) == soci::i_null) return std::nullopt;
  const soci::data_type kind = r.get_properties(i).get_data_type();
  if (kind == soci::dt_integer || kind == soci::dt_long_long) {
    return row_integer(r, i, row_->statement);
  }
  std::optional<std::string> text = detail::cell_text(r, i, row_->statement);
  return text ? pytext::to_int(*text) : std::nullopt;
}

// Tries to fill the member without building a Value first. When the direct reader returns false,
// the cell is read again through value(), so a new type or member kind works without a direct
// form.
template <class T>
void TypedRow::read_into(size_t i, ColumnType type, T& out) const {
  if (engine_ && detail::read_cell_into(SqliteCell{column_value(*engine_, i), (*engine_->kinds)[i]},
                                        type, out))
    return;
  if (pg_ && pg_rows::read_into(*pg_, i, type, out)) return;
  detail::assign(out, value(i, type));
}

// The template's body is visible only in this source file, so callers elsewhere can link only to
// the instantiations listed here; a member of another type needs its own line.
template void TypedRow::read_into(size_t, ColumnType, std::string&) const;
template void TypedRow::read_into(size_t, ColumnType, std::optional<int>&) const;
template void TypedRow::read_into(size_t, ColumnType, std::optional<int64_t>&) const;
template void TypedRow::read_into(size_t, ColumnType, std::optional<double>&) const;
template void TypedRow::read_into(size_t, ColumnType, std::optional<std::string>&) const;
template void TypedRow::read_into(size_t, ColumnType, std::optional<DateTime>&) const;

size_t TypedRow::size() const {
  return names_->size();
}

}  // namespace tarvo::db
