// Rows written by one statement that binds one array a column (PostgreSQL).
#include "backup/restore/merge/array_insert.hpp"

#include <algorithm>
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

namespace {

// The statement and its values; "" when there are no rows.
std::string array_insert_sql(const db::Table& table, const std::vector<std::string>& columns,
                             const std::vector<std::vector<db::Value>>& rows, db::Params& params) {
  if (rows.empty()) return "";
  if (columns.empty()) throw std::invalid_argument("an insert by arrays needs columns");
  std::string names, arrays;
  std::vector<const db::Value*> column_values(rows.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    const db::Column& column = db::detail::column_of(table, columns[c]);
    for (size_t r = 0; r < rows.size(); ++r) column_values[r] = &rows[r].at(c);
    const std::string name = "a" + std::to_string(c);
    names += (c ? ", " : "") + db::quote_identifier(column.name);
    arrays += (c ? ", CAST(:" : "CAST(:") + name + " AS " + array_type(column.type) + ")";
    params.emplace_back(name, pg_array_literal(column_values, column.type));
  }
  return "INSERT INTO " + db::quote_identifier(table.name) + " (" + names +
         ") SELECT * FROM unnest(" + arrays + ")";
}

}  // namespace

void insert_by_column_arrays(db::UnitOfWork& uow, const db::Table& table,
                             const std::vector<std::string>& columns,
                             const std::vector<std::vector<db::Value>>& rows) {
  db::Params params;
  const std::string sql = array_insert_sql(table, columns, rows, params);
  if (!sql.empty()) db::execute(uow, sql, params);
}

std::vector<int64_t> insert_by_column_arrays_returning_ids(
    db::UnitOfWork& uow, const db::Table& table, const std::vector<std::string>& columns,
    const std::vector<std::vector<db::Value>>& rows) {
  db::Params params;
  const std::string sql = array_insert_sql(table, columns, rows, params);
  if (sql.empty()) return {};
  std::vector<db::Row> returned = db::query(uow, sql + " RETURNING id", params);
  if (returned.size() != rows.size()) {
    throw std::runtime_error("insert into " + table.name + " returned no id");
  }
  // The rows are inserted, and their ids drawn, in the order of the arrays.
  std::vector<int64_t> ids;
  ids.reserve(returned.size());
  for (const db::Row& row : returned) ids.push_back(row.integer("id").value_or(0));
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool table_has_exactly(const db::Table& table, const std::vector<std::string>& columns) {
  if (table.columns.size() != columns.size() + 1) return false;
  for (const db::Column& declared : table.columns) {
    if (declared.name == "id") continue;
    if (std::find(columns.begin(), columns.end(), declared.name) == columns.end()) return false;
  }
  return true;
}

}  // namespace tarvo::backup
