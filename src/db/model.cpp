#include "db/model.hpp"

#include <soci/soci.h>

#include <deque>
#include <stdexcept>

#include "base/pytext.hpp"

namespace tarvo::db {
namespace {

// Storage for bound values: SOCI keeps references until the statement has run.
struct Bindings {
  std::deque<long long> ints;
  std::deque<double> doubles;
  std::deque<std::string> texts;
  std::deque<soci::indicator> indicators;

  void bind(soci::statement& st, const std::string& name, const Value& v) {
    auto& ind = indicators.emplace_back(soci::i_ok);
    if (std::holds_alternative<std::monostate>(v)) {
      ind = soci::i_null;
      st.exchange(soci::use(texts.emplace_back(), ind, name));
    } else if (auto* i = std::get_if<int64_t>(&v)) {
      st.exchange(soci::use(ints.emplace_back(*i), ind, name));
    } else if (auto* b = std::get_if<bool>(&v)) {
      st.exchange(soci::use(ints.emplace_back(*b ? 1 : 0), ind, name));
    } else if (auto* d = std::get_if<double>(&v)) {
      st.exchange(soci::use(doubles.emplace_back(*d), ind, name));
    } else if (auto* s = std::get_if<std::string>(&v)) {
      st.exchange(soci::use(texts.emplace_back(*s), ind, name));
    } else if (auto* dt = std::get_if<DateTime>(&v)) {
      st.exchange(soci::use(texts.emplace_back(timeutil::to_db_text(*dt)), ind, name));
    } else if (auto* day = std::get_if<Date>(&v)) {
      st.exchange(soci::use(texts.emplace_back(timeutil::isoformat(*day)), ind, name));
    }
  }
};

std::optional<std::string> cell_text(const soci::row& row, size_t i) {
  if (row.get_indicator(i) == soci::i_null) return std::nullopt;
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_integer:
      return std::to_string(row.get<int>(i));
    case soci::dt_long_long:
      return std::to_string(row.get<long long>(i));
    case soci::dt_unsigned_long_long:
      return std::to_string(row.get<unsigned long long>(i));
    case soci::dt_double:
      return pytext::float_repr(row.get<double>(i));
    case soci::dt_date: {
      std::tm t = row.get<std::tm>(i);
      DateTime dt{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0};
      return timeutil::to_db_text(dt);
    }
    default:
      return row.get<std::string>(i);
  }
}

std::optional<bool> parse_bool(const std::string& s) {
  if (s == "1" || s == "true" || s == "t" || s == "True") return true;
  if (s == "0" || s == "false" || s == "f" || s == "False") return false;
  if (auto i = pytext::to_int(s)) return *i != 0;
  return std::nullopt;
}

// The server's message without PostgreSQL's "DETAIL:" lines, which quote the failing row.
std::string without_detail(const std::string& message) {
  std::string out;
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find('\n', start);
    std::string line = message.substr(start, end == std::string::npos ? end : end - start + 1);
    if (!line.starts_with("DETAIL:")) out += line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A statement error without SOCI's context, which lists the bound values (node passwords,
// keys, tokens) beside the statement, and without the row quoted by the server: the message
// names the statement and the error, and keeps the category.
class StatementError : public soci::soci_error {
 public:
  StatementError(const soci::soci_error& e, const std::string& sql)
      : soci::soci_error(without_detail(e.get_error_message()) + " while executing \"" + sql +
                         "\""),
        category_(e.get_error_category()) {}
  error_category get_error_category() const override { return category_; }

 private:
  error_category category_;
};

}  // namespace

const std::optional<std::string>& Row::operator[](const std::string& name) const {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return values[i];
  }
  throw std::out_of_range("no column " + name + " in the row");
}

std::optional<int64_t> Row::integer(const std::string& name) const {
  const auto& v = (*this)[name];
  return v ? pytext::to_int(*v) : std::nullopt;
}

void execute(UnitOfWork& uow, const std::string& sql, const Params& params) {
  soci::session& s = uow.sql();
  try {
    soci::statement st(s);
    Bindings b;
    st.alloc();
    for (const auto& [name, value] : params) b.bind(st, name, value);
    st.prepare(sql);
    st.define_and_bind();
    st.execute(true);
  } catch (const soci::soci_error& e) {
    throw StatementError(e, sql);
  }
}

std::vector<Row> query(UnitOfWork& uow, const std::string& sql, const Params& params) {
  soci::session& s = uow.sql();
  std::vector<Row> rows;
  try {
    soci::row r;
    soci::statement st(s);
    Bindings b;
    st.alloc();
    st.exchange(soci::into(r));
    for (const auto& [name, value] : params) b.bind(st, name, value);
    st.prepare(sql);
    st.define_and_bind();
    if (!st.execute(true)) return rows;
    do {
      Row out;
      for (size_t i = 0; i < r.size(); ++i) {
        out.names.push_back(r.get_properties(i).get_name());
        out.values.push_back(cell_text(r, i));
      }
      rows.push_back(std::move(out));
    } while (st.fetch());
  } catch (const soci::soci_error& e) {
    throw StatementError(e, sql);
  }
  return rows;
}

namespace detail {

Value read_member_value(const std::optional<std::string>& text, ColumnType type) {
  if (!text) return std::monostate{};
  const std::string& s = *text;
  switch (type) {
    case ColumnType::integer:
    case ColumnType::big_integer: {
      if (auto i = pytext::to_int(s)) return *i;
      if (auto d = pytext::to_float(s)) return static_cast<int64_t>(*d);
      throw std::runtime_error("not an integer in the database: " + s);
    }
    case ColumnType::boolean: {
      if (auto b = parse_bool(s)) return *b;
      throw std::runtime_error("not a boolean in the database: " + s);
    }
    case ColumnType::floating:
    case ColumnType::numeric: {
      if (auto d = pytext::to_float(s)) return *d;
      throw std::runtime_error("not a number in the database: " + s);
    }
    case ColumnType::date: {
      if (auto dt = timeutil::parse_db_text(s)) return dt->date();
      throw std::runtime_error("not a date in the database: " + s);
    }
    case ColumnType::datetime:
    case ColumnType::datetime_tz: {
      if (auto dt = timeutil::parse_db_text(s)) return *dt;
      throw std::runtime_error("not a date-time in the database: " + s);
    }
    case ColumnType::string:
    case ColumnType::text:
    case ColumnType::json:
      return s;
  }
  return s;
}

std::string select_list(const Table& table, Engine engine) {
  std::string out;
  for (const auto& c : table.columns) {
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
    std::string source =
        pg && c.type == ColumnType::datetime_tz ? "(" + name + " AT TIME ZONE 'UTC')" : name;
    out += as_text ? "CAST(" + source + " AS TEXT) AS " + name : name;
  }
  return out;
}

}  // namespace detail
}  // namespace tarvo::db

namespace tarvo::db::detail {

const Column& column_of(const Table& table, const std::string& name) {
  for (const auto& c : table.columns) {
    if (c.name == name) return c;
  }
  throw std::logic_error("table " + table.name + " declares no column " + name);
}

}  // namespace tarvo::db::detail
