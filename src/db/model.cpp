#include "db/model.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/pytext.hpp"

namespace tarvo::db {

size_t Row::index_of(const std::string& name) const {
  if (names) {
    for (size_t i = 0; i < names->size(); ++i) {
      if ((*names)[i] == name) return i;
    }
  }
  throw std::out_of_range("no column " + name + " in the row");
}

const std::optional<std::string>& Row::operator[](const std::string& name) const {
  return values[index_of(name)];
}

std::optional<int64_t> Row::integer(const std::string& name) const {
  const auto& v = (*this)[name];
  return v ? pytext::to_int(*v) : std::nullopt;
}

namespace detail {

std::string select_list(const Table& table, Engine engine, const std::vector<std::string>* only,
                        bool qualified) {
  std::string out;
  for (const auto& c : table.columns) {
    if (only && std::find(only->begin(), only->end(), c.name) == only->end()) continue;
    if (!out.empty()) out += ", ";
    std::string name = quote_identifier(c.name);
    // Dates and date-times come as text on both engines (SOCI would cut the microseconds);
    // PostgreSQL's NUMERIC, BOOLEAN and JSONB too, in their text forms. A PostgreSQL time with
    // zone is read as its UTC fields, whatever the session's zone.
    bool pg = engine == Engine::postgres;
    bool dated = c.type == ColumnType::datetime || c.type == ColumnType::datetime_tz ||
                 c.type == ColumnType::date;
    bool as_text = dated || (pg && (c.type == ColumnType::numeric ||
                                    c.type == ColumnType::boolean || c.type == ColumnType::json));
    std::string column = qualified ? quote_identifier(table.name) + "." + name : name;
    std::string source =
        pg && c.type == ColumnType::datetime_tz ? "(" + column + " AT TIME ZONE 'UTC')" : column;
    if (as_text) {
      out += "CAST(" + source + " AS TEXT) AS " + name;
    } else {
      out += qualified ? column + " AS " + name : name;
    }
  }
  return out;
}

const Column& column_of(const Table& table, const std::string& name) {
  for (const auto& c : table.columns) {
    if (c.name == name) return c;
  }
  throw std::logic_error("table " + table.name + " declares no column " + name);
}

}  // namespace detail
}  // namespace tarvo::db
