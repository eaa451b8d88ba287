// Rows written by one statement that binds one array a column (PostgreSQL).
#include "backup/restore/merge/array_insert.hpp"

#include <stdexcept>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"

namespace tarvo::backup {
namespace {

// The element type of a column's array: the column's type without its length, so that a value
// too long for the column fails the insert as a bound value would, rather than being cut.
const char* array_type(db::ColumnType type) {
  using T = db::ColumnType;
  switch (type) {
    case T::integer:
    case T::big_integer:
      return "BIGINT[]";
    case T::boolean:
      return "BOOLEAN[]";
    case T::floating:
      return "DOUBLE PRECISION[]";
    case T::numeric:
      return "NUMERIC[]";
    case T::date:
      return "DATE[]";
    case T::datetime:
      return "TIMESTAMP WITHOUT TIME ZONE[]";
    case T::datetime_tz:
      return "TIMESTAMP WITH TIME ZONE[]";
    case T::json:
      return "JSONB[]";
    case T::string:
    case T::text:
      return "TEXT[]";
  }
  return "TEXT[]";
}

std::string element_text(const db::Value& value, db::ColumnType type) {
  if (auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (auto* d = std::get_if<double>(&value)) return pytext::float_repr(*d);
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  if (auto* dt = std::get_if<db::DateTime>(&value)) {
    return timeutil::to_db_text(*dt) + (type == db::ColumnType::datetime_tz ? "+00:00" : "");
  }
  if (auto* day = std::get_if<db::Date>(&value)) return timeutil::isoformat(*day);
  return "";
}

}  // namespace

std::string pg_array_literal(const std::vector<const db::Value*>& values, db::ColumnType type) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    if (std::holds_alternative<std::monostate>(*values[i])) {
      out += "NULL";
      continue;
    }
    out += '"';
    for (char c : element_text(*values[i], type)) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

void insert_by_column_arrays(db::UnitOfWork& uow, const db::Table& table,
                             const std::vector<std::string>& columns,
                             const std::vector<std::vector<db::Value>>& rows) {
  if (rows.empty()) return;
  if (columns.empty()) throw std::invalid_argument("an insert by arrays needs columns");
  std::string names, arrays;
  db::Params params;
  std::vector<const db::Value*> column_values(rows.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    const db::Column& column = db::detail::column_of(table, columns[c]);
    for (size_t r = 0; r < rows.size(); ++r) column_values[r] = &rows[r].at(c);
    const std::string name = "a" + std::to_string(c);
    names += (c ? ", " : "") + db::quote_identifier(column.name);
    arrays += (c ? ", CAST(:" : "CAST(:") + name + " AS " + array_type(column.type) + ")";
    params.emplace_back(name, pg_array_literal(column_values, column.type));
  }
  db::execute(uow,
              "INSERT INTO " + db::quote_identifier(table.name) + " (" + names +
                  ") SELECT * FROM unnest(" + arrays + ")",
              params);
}

}  // namespace tarvo::backup
