#include "db/model.hpp"

#include <algorithm>

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <cctype>
#include <deque>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>

#include "base/pytext.hpp"
#include "db/cell_read.hpp"
#include "db/error_text.hpp"
#include "db/pg_rows.hpp"
#include "db/soci_rows.hpp"

namespace tarvo::db {
namespace {

// What a bound value is stored as: NULL is bound as a text with the null indicator.
enum class Kind { integer, number, text, null };

Kind kind_of(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return Kind::null;
  if (std::holds_alternative<int64_t>(v) || std::holds_alternative<bool>(v)) return Kind::integer;
  if (std::holds_alternative<double>(v)) return Kind::number;
  return Kind::text;
}

// Storage for bound values: SOCI keeps references until the statement has run, and reads
// them again at every run.
struct Bindings {
  struct Slot {
    std::string name;
    Kind kind;
    void* storage;
    soci::indicator* indicator;
  };
  std::deque<long long> ints;
  std::deque<double> doubles;
  std::deque<std::string> texts;
  std::deque<soci::indicator> indicators;
  std::vector<Slot> slots;

  void bind(soci::statement& st, const std::string& name, const Value& v) {
    auto& ind = indicators.emplace_back(soci::i_ok);
    Kind kind = kind_of(v);
    void* storage = nullptr;
    if (kind == Kind::integer) {
      auto& slot = ints.emplace_back();
      st.exchange(soci::use(slot, ind, name));
      storage = &slot;
    } else if (kind == Kind::number) {
      auto& slot = doubles.emplace_back();
      st.exchange(soci::use(slot, ind, name));
      storage = &slot;
    } else {
      auto& slot = texts.emplace_back();
      st.exchange(soci::use(slot, ind, name));
      storage = &slot;
    }
    slots.push_back({name, kind, storage, &ind});
    store(slots.back(), v);
  }

  // The values of a later run, when their names and kinds are those bound.
  bool refill(const Params& params) {
    if (params.size() != slots.size()) return false;
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i].first != slots[i].name || kind_of(params[i].second) != slots[i].kind)
        return false;
    }
    for (size_t i = 0; i < params.size(); ++i) store(slots[i], params[i].second);
    return true;
  }

 private:
  static void store(const Slot& slot, const Value& v) {
    *slot.indicator = soci::i_ok;
    if (std::holds_alternative<std::monostate>(v)) {
      *slot.indicator = soci::i_null;
      static_cast<std::string*>(slot.storage)->clear();
    } else if (auto* i = std::get_if<int64_t>(&v)) {
      *static_cast<long long*>(slot.storage) = *i;
    } else if (auto* b = std::get_if<bool>(&v)) {
      *static_cast<long long*>(slot.storage) = *b ? 1 : 0;
    } else if (auto* d = std::get_if<double>(&v)) {
      *static_cast<double*>(slot.storage) = *d;
    } else if (auto* text = std::get_if<std::string>(&v)) {
      *static_cast<std::string*>(slot.storage) = *text;
    } else if (auto* dt = std::get_if<DateTime>(&v)) {
      *static_cast<std::string*>(slot.storage) = timeutil::to_db_text(*dt);
    } else if (auto* day = std::get_if<Date>(&v)) {
      *static_cast<std::string*>(slot.storage) = timeutil::isoformat(*day);
    }
  }
};

// The text of a value of a row as SOCI read it from `statement` (nullptr on PostgreSQL).
std::optional<std::string> cell_text(const soci::row& row, size_t i,
                                     sqlite_api::sqlite3_stmt* statement) {
  if (row.get_indicator(i) == soci::i_null) return std::nullopt;
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_integer:
    case soci::dt_long_long:
      return std::to_string(row_integer(row, i, statement));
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

// The value of an integer in the form the engines give ("-" and at most 18 ASCII digits, so it
// cannot overflow); nothing for any other text, which the general reader takes.
std::optional<int64_t> plain_decimal(std::string_view s) {
  size_t start = !s.empty() && s[0] == '-' ? 1 : 0;
  if (s.size() == start || s.size() - start > 18) return std::nullopt;
  int64_t value = 0;
  for (size_t i = start; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return start ? -value : value;
}

std::optional<bool> parse_bool(std::string_view s) {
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
// names the statement and the error, and keeps the category. A ConnectionFailure when the
// connection broke.
template <class Base>
class StatementError : public Base {
 public:
  StatementError(const soci::soci_error& e, const std::string& sql)
      : Base(without_detail(e.get_error_message()) + STATEMENT_MARKER + sql + "\""),
        category_(std::is_same_v<Base, ConnectionFailure> ? soci::soci_error::connection_error
                                                          : e.get_error_category()) {}
  soci::soci_error::error_category get_error_category() const override { return category_; }

 private:
  soci::soci_error::error_category category_;
};

[[noreturn]] void throw_statement_error(UnitOfWork& uow, const soci::soci_error& e,
                                        const std::string& sql) {
  if (uow.connection_broken() || dynamic_cast<const ConnectionFailure*>(&e)) {
    throw StatementError<ConnectionFailure>(e, sql);
  }
  throw StatementError<soci::soci_error>(e, sql);
}

}  // namespace

std::string error_without_statement(const std::string& text) {
  const std::string message = text.substr(0, text.find(STATEMENT_MARKER));
  // PostgreSQL quotes the statement too: "LINE 1: <statement>" with a line marking the place
  // under it, and "QUERY:" or "CONTEXT:" lines for a statement run inside another.
  std::string out;
  bool after_line_quote = false;
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    const std::string line = message.substr(start, end - start);
    start = end + 1;
    const bool marker = after_line_quote && line.find_first_not_of(" ^") == std::string::npos;
    after_line_quote = line.starts_with("LINE ");
    if (after_line_quote || marker || line.starts_with("QUERY:") || line.starts_with("CONTEXT:")) {
      continue;
    }
    out += (out.empty() ? "" : "\n") + line;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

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

struct RepeatedStatement::Prepared {
  explicit Prepared(soci::session& s) : st(s) {}
  soci::statement st;
  Bindings bindings;
};

namespace {

// A statement that starts with SELECT (or VALUES); one that starts with WITH may write.
bool reads_only(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  for (std::string_view word : {"SELECT", "VALUES"}) {
    if (sql.size() - i < word.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < word.size() && same; ++k) {
      same = std::toupper(static_cast<unsigned char>(sql[i + k])) == word[k];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

RepeatedStatement::RepeatedStatement(UnitOfWork& uow, std::string sql)
    : uow_(uow), sql_(std::move(sql)) {}

RepeatedStatement::~RepeatedStatement() = default;

void RepeatedStatement::run(const Params& params) {
  try {
    // Each run inside the unit's transaction (begun again after a commit).
    soci::session& s = uow_.write_sql();
    if (!prepared_ || !prepared_->bindings.refill(params)) {
      prepared_.reset();
      auto fresh = std::make_unique<Prepared>(s);
      fresh->st.alloc();
      for (const auto& [name, value] : params) fresh->bindings.bind(fresh->st, name, value);
      fresh->st.prepare(sql_);
      fresh->st.define_and_bind();
      prepared_ = std::move(fresh);
    }
    prepared_->st.execute(true);
  } catch (const soci::soci_error& e) {
    // A statement that failed is prepared anew by the next run.
    prepared_.reset();
    throw_statement_error(uow_, e, sql_);
  }
}

void execute(UnitOfWork& uow, const std::string& sql, const Params& params) {
  RepeatedStatement(uow, sql).run(params);
}

namespace {

// A query prepared once on a SQLite connection and run again with values of the same names and
// kinds: its statement, the bound values, the row it reads into and the names of its columns.
struct PreparedQuery {
  explicit PreparedQuery(soci::session& s) : st(s) {}
  soci::row r;
  soci::statement st;
  Bindings bindings;
  std::shared_ptr<const std::vector<std::string>> names;
  // The kinds SOCI described the columns as, beside their names.
  std::vector<soci::data_type> kinds;
};

// The library's statement of a kept write, finalized when it goes (before the connection closes).
struct KeptWrite {
  explicit KeptWrite(sqlite_api::sqlite3_stmt* s) : statement(s) {}
  KeptWrite(const KeptWrite&) = delete;
  KeptWrite& operator=(const KeptWrite&) = delete;
  ~KeptWrite() { sqlite_api::sqlite3_finalize(statement); }
  sqlite_api::sqlite3_stmt* statement;
};

// The queries and writes kept on one SQLite connection, by their text; all of a kind are let go
// once there are kMaxKept, and the ones in use are never shared: a connection serves one unit of
// work at a time.
class KeptQueries : public StatementCache {
 public:
  static constexpr std::size_t kMaxKept = 128;
  std::unordered_map<std::string, std::unique_ptr<PreparedQuery>> queries;
  std::unordered_map<std::string, std::unique_ptr<KeptWrite>> writes;
};

KeptQueries& kept_queries(UnitOfWork& uow) {
  std::unique_ptr<StatementCache>& slot = uow.statements();
  if (!slot) slot = std::make_unique<KeptQueries>();
  return static_cast<KeptQueries&>(*slot);
}

// The columns of a SQLite statement's result as the library gives them now.
std::size_t column_count(soci::statement& st) {
  auto* backend = static_cast<soci::sqlite3_statement_backend*>(st.get_backend());
  return static_cast<std::size_t>(sqlite3_column_count(backend->stmt_));
}

// The query's statement bound to the values and prepared: a kept one that takes the values,
// or a new one (kept when `kept` is given).
PreparedQuery& prepared_query(soci::session& s, const std::string& sql, const Params& params,
                              KeptQueries* kept, std::unique_ptr<PreparedQuery>& own) {
  if (kept) {
    auto it = kept->queries.find(sql);
    if (it != kept->queries.end()) {
      if (it->second->bindings.refill(params)) return *it->second;
      kept->queries.erase(it);
    }
  }
  auto fresh = std::make_unique<PreparedQuery>(s);
  fresh->st.alloc();
  fresh->st.exchange(soci::into(fresh->r));
  for (const auto& [name, value] : params) fresh->bindings.bind(fresh->st, name, value);
  fresh->st.prepare(sql);
  fresh->st.define_and_bind();
  if (!kept) {
    own = std::move(fresh);
    return *own;
  }
  if (kept->queries.size() >= KeptQueries::kMaxKept) kept->queries.clear();
  return *kept->queries.emplace(sql, std::move(fresh)).first->second;
}

}  // namespace

namespace {

// Binds `value` at `place` of a statement as Bindings binds it through SOCI: a boolean as 0 or
// 1, dates as their text, NULL as NULL. Texts stay where they are until the statement ran.
int bind_value(sqlite_api::sqlite3_stmt* st, int place, const Value& v) {
  using namespace sqlite_api;
  if (std::holds_alternative<std::monostate>(v)) return sqlite3_bind_null(st, place);
  if (auto* i = std::get_if<int64_t>(&v)) return sqlite3_bind_int64(st, place, *i);
  if (auto* b = std::get_if<bool>(&v)) return sqlite3_bind_int64(st, place, *b ? 1 : 0);
  if (auto* d = std::get_if<double>(&v)) return sqlite3_bind_double(st, place, *d);
  if (auto* text = std::get_if<std::string>(&v)) {
    return sqlite3_bind_text64(st, place, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  const std::string text = std::holds_alternative<DateTime>(v)
                               ? timeutil::to_db_text(std::get<DateTime>(v))
                               : timeutil::isoformat(std::get<Date>(v));
  return sqlite3_bind_text64(st, place, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

void execute_kept(UnitOfWork& uow, const std::string& sql, const std::vector<Value>& values) {
  using namespace sqlite_api;
  if (uow.database().engine() != Engine::sqlite) {
    throw std::logic_error("execute_kept: SQLite only");
  }
  soci::session& s = uow.write_sql();
  sqlite3* conn = static_cast<soci::sqlite3_session_backend*>(s.get_backend())->conn_;
  KeptQueries& kept = kept_queries(uow);
  auto fail = [&](int rc) {
    const soci::sqlite3_soci_error e(
        std::string("sqlite3_statement_backend::execute: ") + sqlite3_errmsg(conn), rc);
    kept.writes.erase(sql);
    throw_statement_error(uow, e, sql);
  };
  auto it = kept.writes.find(sql);
  if (it == kept.writes.end()) {
    sqlite3_stmt* fresh = nullptr;
    const int rc = sqlite3_prepare_v3(conn, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &fresh, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(fresh);
      fail(rc);
    }
    if (kept.writes.size() >= KeptQueries::kMaxKept) kept.writes.clear();
    it = kept.writes.emplace(sql, std::make_unique<KeptWrite>(fresh)).first;
  }
  sqlite3_stmt* st = it->second->statement;
  if (static_cast<size_t>(sqlite3_bind_parameter_count(st)) != values.size()) {
    const std::string message = "execute_kept: " + std::to_string(values.size()) +
                                " values for a statement of " +
                                std::to_string(sqlite3_bind_parameter_count(st)) + " parameters";
    kept.writes.erase(it);
    throw std::invalid_argument(message);
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const int rc = bind_value(st, static_cast<int>(i + 1), values[i]);
    if (rc != SQLITE_OK) {
      sqlite3_reset(st);
      fail(rc);
    }
  }
  int rc = sqlite3_step(st);
  while (rc == SQLITE_ROW) rc = sqlite3_step(st);
  // The reset gives the error of a failed step; the bound texts are let go with the bindings.
  const int reset = sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) fail(reset != SQLITE_OK ? reset : rc);
}

namespace {

// Runs a query and hands `read` the query once it ran and gave a row: its statement stands on
// the first row, which SOCI read into its row, and its names and kinds are known.
void run_query(UnitOfWork& uow, const std::string& sql, const Params& params,
               const std::function<void(PreparedQuery&)>& read) {
  const bool reads = reads_only(sql);
  soci::session& s = reads ? uow.sql() : uow.write_sql();
  // SQLite parses a statement anew at each prepare; a reading query is kept on the connection.
  KeptQueries* kept = nullptr;
  if (reads && uow.database().engine() == Engine::sqlite) kept = &kept_queries(uow);
  std::unique_ptr<PreparedQuery> own;
  try {
    PreparedQuery* q = &prepared_query(s, sql, params, kept, own);
    try {
      bool any = q->st.execute(true);
      // A kept query reads the columns it described at its first run; after a change of the
      // schema that changed them, a new one reads them.
      if (q->names && column_count(q->st) != q->names->size()) {
        kept->queries.erase(sql);
        q = &prepared_query(s, sql, params, kept, own);
        any = q->st.execute(true);
      }
      const soci::row& r = q->r;
      if (!q->names && r.size() > 0) {
        auto first = std::make_shared<std::vector<std::string>>();
        for (size_t i = 0; i < r.size(); ++i) {
          first->push_back(r.get_properties(i).get_name());
          q->kinds.push_back(r.get_properties(i).get_data_type());
        }
        q->names = std::move(first);
      }
      if (!any) return;
      read(*q);
    } catch (...) {
      // A kept query that failed, or was left part read, is prepared anew next time.
      if (kept) kept->queries.erase(sql);
      throw;
    }
  } catch (const soci::soci_error& e) {
    throw_statement_error(uow, e, sql);
  }
}

// Kinds whose values the engine's statement gives as SOCI's row would, integers at their full
// width (the others, dates and blobs, go through SOCI's row).
bool engine_readable(const std::vector<soci::data_type>& kinds) {
  for (soci::data_type kind : kinds) {
    if (kind != soci::dt_string && kind != soci::dt_double && kind != soci::dt_integer &&
        kind != soci::dt_long_long) {
      return false;
    }
  }
  return true;
}

}  // namespace

struct TypedRow::SociRow {
  const soci::row* row;
  sqlite_api::sqlite3_stmt* statement;
};

struct TypedRow::EngineRow {
  sqlite_api::sqlite3_stmt* statement;
  const std::vector<soci::data_type>* kinds;
};

namespace {

// The rows of a query as SOCI reads them, each handed to `each`; on SQLite with the statement,
// which stands on the row SOCI read.
void read_soci_rows(PreparedQuery& q, bool sqlite,
                    const std::function<void(const TypedRow::SociRow&)>& each) {
  const TypedRow::SociRow row{&q.r, sqlite ? sqlite_statement(q.st) : nullptr};
  do {
    each(row);
  } while (q.st.fetch());
}

// The rows of a SQLite query read from its statement, which stands on the first row: each handed
// to `each` and the statement stepped on, as SOCI's fetch steps it, without SOCI's copy of every
// value into its row. An error of a step is SOCI's error of that step.
void read_engine_rows(PreparedQuery& q,
                      const std::function<void(const TypedRow::EngineRow&)>& each) {
  auto* backend = static_cast<soci::sqlite3_statement_backend*>(q.st.get_backend());
  const TypedRow::EngineRow row{backend->stmt_, &q.kinds};
  for (;;) {
    each(row);
    const int rc = sqlite3_step(row.statement);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) {
      throw soci::sqlite3_soci_error(std::string("sqlite3_statement_backend::loadOne: ") +
                                         sqlite3_errmsg(backend->session_.conn_),
                                     rc);
    }
  }
}

// The rows of a PostgreSQL query's whole result, each handed to `each` (SOCI's row holds the
// first of them already; its statement is left there).
template <class Each>
void read_pg_rows(const PGresult* result, Each&& each) {
  TypedRow::PgRow row{result, 0};
  const int rows = PQntuples(result);
  for (; row.row < rows; ++row.row) each(row);
}

// A value of the row a SQLite statement stands on, taken once: reading it goes without the
// connection's lock that every sqlite3_column_* call takes (the connection serves one unit of
// work, on one thread, at a time), and converts it as those calls do.
sqlite_api::sqlite3_value* column_value(const TypedRow::EngineRow& row, size_t i) {
  return sqlite3_column_value(row.statement, static_cast<int>(i));
}

std::string_view engine_text(sqlite_api::sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const int bytes = sqlite3_value_bytes(value);
  return text ? std::string_view(text, static_cast<size_t>(bytes)) : std::string_view();
}

// cell_text of a value of the row a SQLite statement stands on.
std::optional<std::string> engine_cell_text(const TypedRow::EngineRow& row, size_t i) {
  sqlite_api::sqlite3_value* value = column_value(row, i);
  if (sqlite3_value_type(value) == SQLITE_NULL) return std::nullopt;
  switch ((*row.kinds)[i]) {
    case soci::dt_integer:
    case soci::dt_long_long:
      return std::to_string(sqlite3_value_int64(value));
    case soci::dt_double:
      return pytext::float_repr(sqlite3_value_double(value));
    default:
      return std::string(engine_text(value));
  }
}

}  // namespace

std::vector<Row> query(UnitOfWork& uow, const std::string& sql, const Params& params) {
  const bool sqlite = uow.database().engine() == Engine::sqlite;
  std::vector<Row> rows;
  run_query(uow, sql, params, [&](PreparedQuery& q) {
    const size_t columns = q.kinds.size();
    auto add = [&](auto&& text) {
      Row& out = rows.emplace_back();
      out.names = q.names;
      out.values.reserve(columns);
      for (size_t i = 0; i < columns; ++i) out.values.push_back(text(i));
    };
    if (sqlite && engine_readable(q.kinds)) {
      read_engine_rows(q, [&](const TypedRow::EngineRow& row) {
        add([&](size_t i) { return engine_cell_text(row, i); });
      });
      return;
    }
    if (!sqlite) {
      if (const PGresult* result = pg_whole_result(q.st, q.kinds)) {
        read_pg_rows(result, [&](const TypedRow::PgRow& row) {
          add([&](size_t i) { return pg_rows::cell_text(row, i); });
        });
        return;
      }
    }
    read_soci_rows(q, sqlite, [&](const TypedRow::SociRow& row) {
      add([&](size_t i) { return cell_text(*row.row, i, row.statement); });
    });
  });
  return rows;
}

void query_typed(UnitOfWork& uow, const std::string& sql, const Params& params,
                 const std::function<void(const TypedRow&)>& each) {
  const bool sqlite = uow.database().engine() == Engine::sqlite;
  run_query(uow, sql, params, [&](PreparedQuery& q) {
    if (sqlite && engine_readable(q.kinds)) {
      read_engine_rows(q, [&](const TypedRow::EngineRow& row) { each(TypedRow(row, *q.names)); });
      return;
    }
    if (!sqlite) {
      if (const PGresult* result = pg_whole_result(q.st, q.kinds)) {
        read_pg_rows(result, [&](const TypedRow::PgRow& row) { each(TypedRow(row, *q.names)); });
        return;
      }
    }
    read_soci_rows(q, sqlite, [&](const TypedRow::SociRow& row) { each(TypedRow(row, *q.names)); });
  });
}

namespace {

// A SQLite column's value as the cell readers read it: its kind is the column's as SOCI
// described it, a NULL whatever the column.
struct SqliteCell {
  sqlite_api::sqlite3_value* value;
  soci::data_type column_kind;
  detail::CellKind kind() const {
    if (sqlite3_value_type(value) == SQLITE_NULL) return detail::CellKind::null;
    if (column_kind == soci::dt_integer || column_kind == soci::dt_long_long)
      return detail::CellKind::whole;
    if (column_kind == soci::dt_double) return detail::CellKind::number;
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

Value TypedRow::value(size_t i, ColumnType type) const {
  if (engine_) return engine_value(*engine_, i, type);
  if (pg_) return pg_rows::value(*pg_, i, type);
  const soci::row& r = *row_->row;
  if (r.get_indicator(i) == soci::i_null) return std::monostate{};
  const soci::data_type kind = r.get_properties(i).get_data_type();
  const bool whole = kind == soci::dt_integer || kind == soci::dt_long_long;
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
      if (whole) return integer() != 0;
      break;
    case ColumnType::string:
    case ColumnType::text:
    case ColumnType::json:
      if (kind == soci::dt_string) return r.get<std::string>(i);
      break;
    default:
      break;
  }
  return detail::read_member_value(cell_text(r, i, row_->statement), type);
}

std::optional<int64_t> TypedRow::id(size_t i) const {
  if (engine_) return engine_id(*engine_, i);
  if (pg_) return pg_rows::id(*pg_, i);
  const soci::row& r = *row_->row;
  if (r.get_indicator(i) == soci::i_null) return std::nullopt;
  const soci::data_type kind = r.get_properties(i).get_data_type();
  if (kind == soci::dt_integer || kind == soci::dt_long_long) {
    return row_integer(r, i, row_->statement);
  }
  std::optional<std::string> text = cell_text(r, i, row_->statement);
  return text ? pytext::to_int(*text) : std::nullopt;
}

template <class T>
void TypedRow::read_into(size_t i, ColumnType type, T& out) const {
  if (engine_ && detail::read_cell_into(SqliteCell{column_value(*engine_, i), (*engine_->kinds)[i]},
                                        type, out))
    return;
  if (pg_ && pg_rows::read_into(*pg_, i, type, out)) return;
  detail::assign(out, value(i, type));
}

template void TypedRow::read_into(size_t, ColumnType, std::string&) const;
template void TypedRow::read_into(size_t, ColumnType, std::optional<int>&) const;
template void TypedRow::read_into(size_t, ColumnType, std::optional<int64_t>&) const;
template void TypedRow::read_into(size_t, ColumnType, std::optional<double>&) const;
template void TypedRow::read_into(size_t, ColumnType, std::optional<std::string>&) const;
template void TypedRow::read_into(size_t, ColumnType, std::optional<DateTime>&) const;

size_t TypedRow::size() const {
  return names_->size();
}

namespace detail {

Value read_member_value(const std::optional<std::string>& text, ColumnType type) {
  if (!text) return std::monostate{};
  return read_text_value(*text, type);
}

Value read_text_value(std::string_view s, ColumnType type) {
  switch (type) {
    case ColumnType::integer:
    case ColumnType::big_integer: {
      if (auto i = plain_decimal(s)) return *i;
      if (auto i = pytext::to_int(s)) return *i;
      if (auto d = pytext::to_float(s)) return static_cast<int64_t>(*d);
      throw std::runtime_error("not an integer in the database: " + std::string(s));
    }
    case ColumnType::boolean: {
      if (auto b = parse_bool(s)) return *b;
      throw std::runtime_error("not a boolean in the database: " + std::string(s));
    }
    case ColumnType::floating:
    case ColumnType::numeric: {
      if (auto d = pytext::to_float(s)) return *d;
      throw std::runtime_error("not a number in the database: " + std::string(s));
    }
    case ColumnType::date: {
      if (auto dt = timeutil::parse_db_text(s)) return dt->date();
      throw std::runtime_error("not a date in the database: " + std::string(s));
    }
    case ColumnType::datetime:
    case ColumnType::datetime_tz: {
      if (auto dt = timeutil::parse_db_text(s)) return *dt;
      throw std::runtime_error("not a date-time in the database: " + std::string(s));
    }
    case ColumnType::string:
    case ColumnType::text:
    case ColumnType::json:
      return std::string(s);
  }
  return std::string(s);
}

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
