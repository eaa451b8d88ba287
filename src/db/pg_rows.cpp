/*
 * Reads cells straight from the libpq result that a SOCI statement holds. A query first asks
 * pg_whole_result for that result and, if it gets one, walks its rows by number; each reader then
 * takes a row and a column index. The column's type id and the null flag decide how a cell's text
 * is parsed, and PgCell offers the same choice to the shared cell readers. Nothing here owns the
 * result, so the statement must keep it while rows are read.
 */
#include "db/pg_rows.hpp"

#include <soci/postgresql/soci-postgresql.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "db/cell_read.hpp"

namespace tarvo::db {
namespace {

// The type ids of the columns read here (the server's pg_type oids) and the kinds SOCI gives
// them: int8, int2, int4, float4, float8, text, varchar.
soci::data_type kind_of_type(Oid type) {
  switch (type) {
    case 20:
      return soci::dt_long_long;
    case 21:
    case 23:
      return soci::dt_integer;
    case 700:
    case 701:
      return soci::dt_double;
    case 25:
    case 1043:
      return soci::dt_string;
    default:
      return soci::dt_blob;  // not read here
  }
}

enum class Cell { null, whole, number, text };

Cell cell_of(const TypedRow::PgRow& row, std::size_t i) {
  const int column = static_cast<int>(i);
  // Asked first because libpq gives an empty text for a null, which would otherwise pass for an
  // empty string or fail to parse as a number.
  if (PQgetisnull(row.result, row.row, column)) return Cell::null;
  switch (kind_of_type(PQftype(row.result, column))) {
    case soci::dt_long_long:
    case soci::dt_integer:
      return Cell::whole;
    case soci::dt_double:
      return Cell::number;
    default:
      return Cell::text;
  }
}

std::string_view text_of(const TypedRow::PgRow& row, std::size_t i) {
  const int column = static_cast<int>(i);
  // The view points into the result's own memory and copies nothing, so it must not outlive the
  // result.
  return {PQgetvalue(row.result, row.row, column),
          static_cast<std::size_t>(PQgetlength(row.result, row.row, column))};
}

// Being a soci_error, this is caught in run_query and reported like any other failure of the
// statement.
[[noreturn]] void cannot_convert() {
  throw soci::soci_error("Cannot convert data.");
}

// The server's text of an integer column, as SOCI reads it.
int64_t whole_of(const TypedRow::PgRow& row, std::size_t i) {
  const std::string_view text = text_of(row, i);
  int64_t n = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be one number within int64_t: "12" gives 12, while "12x" stops early and
  // an empty or too large text sets the error.
  if (error != std::errc() || end != text.data() + text.size()) cannot_convert();
  return n;
}

// The server's text of a floating-point column, read as SOCI reads it (strtod of the whole
// text; the server's texts are NUL-terminated).
double number_of(const TypedRow::PgRow& row, std::size_t i) {
  const char* text = PQgetvalue(row.result, row.row, static_cast<int>(i));
  char* end = nullptr;
  // A float4 is parsed from its text directly as a double, so "0.1" becomes the double nearest
  // 0.1, not a widened float.
  const double d = std::strtod(text, &end);
  if (end == text || *end != '\0') cannot_convert();
  return d;
}

}  // namespace

// The pointer is borrowed from SOCI's back end: callers must not clear it, nor run the statement
// again while they read from it.
const PGresult* pg_whole_result(soci::statement& st, const std::vector<soci::data_type>& kinds) {
  auto* backend = static_cast<soci::postgresql_statement_backend*>(st.get_backend());
  if (!backend || backend->single_row_mode_) return nullptr;
  const PGresult* result = backend->result_;
  // The row count must match the one SOCI keeps, and the column count the kinds it described.
  if (!result || PQresultStatus(result) != PGRES_TUPLES_OK ||
      PQntuples(result) != backend->numberOfRows_ ||
      PQnfields(result) != static_cast<int>(kinds.size())) {
    return nullptr;
  }
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // One column of a differing kind turns down the whole result, since a query's rows are all
    // read the same way.
    if (kind_of_type(PQftype(result, static_cast<int>(i))) != kinds[i]) return nullptr;
  }
  return result;
}

namespace {

// A value of the result as the cell readers read it.
struct PgCell {
  // Held by reference, so a PgCell serves only within the call that builds it.
  const TypedRow::PgRow& row;
  std::size_t i;
  detail::CellKind kind() const {
    switch (cell_of(row, i)) {
      case Cell::null:
        return detail::CellKind::null;
      case Cell::whole:
        return detail::CellKind::whole;
      case Cell::number:
        return detail::CellKind::number;
      case Cell::text:
        break;
    }
    return detail::CellKind::text;
  }
  int64_t whole() const { return whole_of(row, i); }
  double number() const { return number_of(row, i); }
  std::string_view text() const { return text_of(row, i); }
};

}  // namespace

namespace pg_rows {

Value value(const TypedRow::PgRow& row, std::size_t i, ColumnType type) {
  return detail::cell_value(PgCell{row, i}, type);
}

std::optional<int64_t> id(const TypedRow::PgRow& row, std::size_t i) {
  return detail::cell_id(PgCell{row, i});
}

std::optional<std::string> cell_text(const TypedRow::PgRow& row, std::size_t i) {
  switch (cell_of(row, i)) {
    case Cell::null:
      return std::nullopt;
    case Cell::whole:
      return std::to_string(whole_of(row, i));
    case Cell::number:
      // The number is parsed and written again, so its text follows float_repr and not the
      // server's spelling.
      return pytext::float_repr(number_of(row, i));
    case Cell::text:
      break;
  }
  return std::string(text_of(row, i));
}

template <class T>
bool read_into(const TypedRow::PgRow& row, std::size_t i, ColumnType type, T& out) {
  return detail::read_cell_into(PgCell{row, i}, type, out);
}

// The template's body is visible only in this file, so another type of `out` needs its own line
// here or callers elsewhere fail to link.
template bool read_into(const TypedRow::PgRow&, std::size_t, ColumnType, std::string&);
template bool read_into(const TypedRow::PgRow&, std::size_t, ColumnType, std::optional<int>&);
template bool read_into(const TypedRow::PgRow&, std::size_t, ColumnType, std::optional<int64_t>&);
template bool read_into(const TypedRow::PgRow&, std::size_t, ColumnType, std::optional<double>&);
template bool read_into(const TypedRow::PgRow&, std::size_t, ColumnType,
                        std::optional<std::string>&);
template bool read_into(const TypedRow::PgRow&, std::size_t, ColumnType, std::optional<DateTime>&);

}  // namespace pg_rows
}  // namespace tarvo::db
