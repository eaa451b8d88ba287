#include "maintenance/db_migration/copy.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/schema_upkeep.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "db/sql_quote.hpp"
#include "maintenance/db_migration/log.hpp"

namespace tarvo::maintenance {
namespace {

std::string ident(const std::string& name) {
  return db::sql_quoted(name, '"');
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// One source value as SQLite holds it.
struct LiteValue {
  int type = SQLITE_NULL;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text or blob
};

LiteValue read_value(sqlite3_stmt* stmt, int column) {
  LiteValue v;
  v.type = sqlite3_column_type(stmt, column);
  switch (v.type) {
    case SQLITE_INTEGER:
      v.integer = sqlite3_column_int64(stmt, column);
      break;
    case SQLITE_FLOAT:
      v.real = sqlite3_column_double(stmt, column);
      break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* data = v.type == SQLITE_TEXT
                             ? static_cast<const void*>(sqlite3_column_text(stmt, column))
                             : sqlite3_column_blob(stmt, column);
      int size = sqlite3_column_bytes(stmt, column);
      if (data) v.bytes.assign(static_cast<const char*>(data), static_cast<size_t>(size));
      break;
    }
    default:
      break;
  }
  return v;
}

std::string number_text(const LiteValue& v) {
  if (v.type == SQLITE_INTEGER) return std::to_string(v.integer);
  return pyjson::dumps(pyjson::Json(v.real));
}

std::string hex_bytea(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "\\x";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The parameter text of a value bound for a column of the given (upper-case) type.
std::string converted(const LiteValue& v, const std::string& type) {
  if (type.find("BOOLEAN") != std::string::npos) {
    bool truth = v.type == SQLITE_INTEGER ? v.integer != 0
                 : v.type == SQLITE_FLOAT ? v.real != 0
                                          : !v.bytes.empty();
    return truth ? "true" : "false";
  }
  if (type.find("JSON") != std::string::npos) {
    if (v.type == SQLITE_INTEGER || v.type == SQLITE_FLOAT) return number_text(v);
    try {
      return pyjson::dumps(pyjson::loads(v.bytes));
    } catch (const std::exception&) {
      return pyjson::dumps(pyjson::Json(v.bytes));
    }
  }
  switch (v.type) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return number_text(v);
    case SQLITE_BLOB:
      return hex_bytea(v.bytes);
    default:
      return v.bytes;
  }
}

// The declared length of a VARCHAR(n) or CHAR(n) target column; 0 for any other type.
int declared_length(const std::string& type) {
  for (std::string_view prefix : {"VARCHAR(", "CHARACTER VARYING(", "CHAR(", "CHARACTER("}) {
    if (type.starts_with(prefix)) return std::atoi(type.c_str() + prefix.size());
  }
  return 0;
}

std::string shown(const LiteValue& v) {
  switch (v.type) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return number_text(v);
    default:
      return pytext::repr_str(v.bytes);
  }
}

// How an operator finds a source row: "row id=7", the key columns of a table without an id
// ("row port_id=1, server_identifier='main'"), or else its place in the table ("row 3").
std::string row_key(const std::string& table, const std::vector<std::string>& names,
                    const std::vector<LiteValue>& row, std::optional<size_t> id_at,
                    size_t position) {
  std::vector<std::string> keys;
  if (id_at && row[*id_at].type != SQLITE_NULL) {
    keys.push_back(names[*id_at]);
  } else {
    for (const db::Table* model : core::all_tables()) {
      if (model->name == table) keys = model->composite_key;
    }
  }
  std::string text;
  for (const std::string& key : keys) {
    auto at = std::find(names.begin(), names.end(), key);
    if (at == names.end()) continue;
    text += (text.empty() ? "" : ", ") + key + "=" + shown(row[at - names.begin()]);
  }
  return text.empty() ? "row " + std::to_string(position + 1) : "row " + text;
}

// Refuses a value that PostgreSQL would cut or change: a text holding a NUL byte (which no
// PostgreSQL text holds, and which a text parameter would end at) or a text longer than its
// column's declared length (the server would fail the row or, for trailing blanks, drop them).
void check_storable(const LiteValue& v, const std::string& column, const std::string& type,
                    const std::string& param) {
  if (type.find("BOOLEAN") != std::string::npos) return;
  if (v.type == SQLITE_TEXT) {
    if (size_t nul = v.bytes.find('\0'); nul != std::string::npos) {
      throw std::runtime_error(
          "column " + column + " holds a NUL byte at character " +
          std::to_string(pytext::length(std::string_view(v.bytes).substr(0, nul)) + 1) +
          ", which PostgreSQL cannot store in a text");
    }
  }
  if (type.find("JSON") != std::string::npos) return;
  if (int length = declared_length(type); length > 0) {
    size_t held = pytext::length(param);
    if (held > static_cast<size_t>(length)) {
      throw std::runtime_error("column " + column + " holds " + std::to_string(held) +
                               " characters, its column takes " + std::to_string(length));
    }
  }
}

class PgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The result of a statement, or the server's message as an error.
struct PgResult {
  PGresult* res;
  ~PgResult() { PQclear(res); }
};

void check(PGconn* conn, PGresult* res) {
  ExecStatusType status = PQresultStatus(res);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
  std::string message = res ? PQresultErrorMessage(res) : PQerrorMessage(conn);
  if (message.empty()) message = PQerrorMessage(conn);
  throw PgError(trimmed(message));
}

void exec_plain(PGconn* conn, const char* sql) {
  PgResult r{PQexec(conn, sql)};
  check(conn, r.res);
}

// Statements prepared once per call and column list.
class Prepared {
 public:
  explicit Prepared(PGconn* conn) : conn_(conn) {}
  ~Prepared() {
    for (auto& [sql, name] : names_) {
      PgResult r{PQexec(conn_, ("DEALLOCATE " + name).c_str())};
    }
  }
  // Runs the statement with text parameters; true when it returned a row.
  bool run(const std::string& sql, const std::vector<std::string>& values) {
    auto it = names_.find(sql);
    if (it == names_.end()) {
      std::string name = "tarvo_mig_" + std::to_string(++counter_);
      PgResult r{PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr)};
      check(conn_, r.res);
      it = names_.emplace(sql, name).first;
    }
    std::vector<const char*> params;
    params.reserve(values.size());
    for (const std::string& v : values) params.push_back(v.c_str());
    PgResult r{PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(params.size()),
                              params.data(), nullptr, nullptr, 0)};
    check(conn_, r.res);
    return PQresultStatus(r.res) == PGRES_TUPLES_OK && PQntuples(r.res) > 0;
  }

 private:
  PGconn* conn_;
  std::map<std::string, std::string> names_;
  static inline unsigned long counter_ = 0;
};

struct SqliteStatement {
  sqlite3_stmt* stmt = nullptr;
  ~SqliteStatement() { sqlite3_finalize(stmt); }
};

int64_t copy_rows(sqlite3* conn_lite, PGconn* conn_pg, const std::string& table,
                  db::Database& engine, const std::string& id_column) {
  if (!table_exists(engine, table)) {
    mig_log("Skipping: Table " + table + " does not exist in target DB.");
    return 0;
  }
  std::map<std::string, std::string> pg_columns_info;
  {
    db::Connection conn = engine.connect();
    for (const auto& c : db::Inspector(conn.session(), engine.engine()).columns(table)) {
      pg_columns_info[c.name] = c.type;
    }
  }
  if (pg_columns_info.empty()) return 0;

  SqliteStatement read;
  const std::string select = "SELECT * FROM " + table;
  if (sqlite3_prepare_v2(conn_lite, select.c_str(), -1, &read.stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(conn_lite));
  }
  const int ncols = sqlite3_column_count(read.stmt);
  std::vector<std::string> names;
  for (int i = 0; i < ncols; ++i) names.emplace_back(sqlite3_column_name(read.stmt, i));
  std::vector<std::vector<LiteValue>> rows;
  for (int rc; (rc = sqlite3_step(read.stmt)) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(conn_lite));
    std::vector<LiteValue> row;
    row.reserve(static_cast<size_t>(ncols));
    for (int i = 0; i < ncols; ++i) row.push_back(read_value(read.stmt, i));
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return 0;

  exec_plain(conn_pg, "BEGIN");
  Prepared statements(conn_pg);
  std::optional<size_t> id_at;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == id_column) id_at = i;
  }
  const std::string probe =
      "SELECT 1 FROM " + ident(table) + " WHERE " + ident(id_column) + " = $1";
  int64_t count = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::vector<LiteValue>& row = rows[r];
    try {
      if (id_at && row[*id_at].type != SQLITE_NULL &&
          statements.run(probe, {converted(row[*id_at], "")})) {
        continue;
      }
      std::string cols_str, placeholders;
      std::vector<std::string> filtered_values;
      for (size_t i = 0; i < names.size(); ++i) {
        auto type = pg_columns_info.find(names[i]);
        if (type == pg_columns_info.end() || row[i].type == SQLITE_NULL) continue;
        filtered_values.push_back(converted(row[i], type->second));
        check_storable(row[i], names[i], type->second, filtered_values.back());
        cols_str += (cols_str.empty() ? "" : ",") + ident(names[i]);
        placeholders +=
            (placeholders.empty() ? "$" : ",$") + std::to_string(filtered_values.size());
      }
      if (filtered_values.empty()) continue;
      statements.run(
          "INSERT INTO " + ident(table) + " (" + cols_str + ") VALUES (" + placeholders + ")",
          filtered_values);
    } catch (const std::exception& e) {
      throw std::runtime_error(row_key(table, names, row, id_at, r) + ": " + e.what());
    }
    ++count;
  }
  exec_plain(conn_pg, "COMMIT");
  return count;
}

}  // namespace

std::vector<std::string> target_table_names(db::Database& engine) {
  db::UnitOfWork uow(engine);
  std::vector<std::string> names;
  for (const db::Row& row :
       db::query(uow,
                 "SELECT table_name AS name FROM information_schema.tables WHERE table_schema = "
                 "current_schema() AND table_type = 'BASE TABLE' ORDER BY table_name")) {
    if (const auto& name = row["name"]) names.push_back(*name);
  }
  return names;
}

std::map<std::string, int64_t> target_row_counts(db::Database& engine,
                                                 const std::vector<std::string>& tables) {
  const std::vector<std::string> present = target_table_names(engine);
  std::map<std::string, int64_t> counts;
  db::UnitOfWork uow(engine);
  for (const std::string& table : tables) {
    if (std::find(present.begin(), present.end(), table) == present.end()) continue;
    const std::vector<db::Row> rows = db::query(uow, "SELECT COUNT(*) AS n FROM " + ident(table));
    counts[table] = rows.empty() ? 0 : std::stoll(rows[0]["n"].value_or("0"));
  }
  uow.rollback();
  return counts;
}

std::vector<std::pair<std::string, int64_t>> target_rows_held(
    db::Database& engine, const std::vector<std::string>& tables) {
  const std::map<std::string, int64_t> counts = target_row_counts(engine, tables);
  std::vector<std::pair<std::string, int64_t>> held;
  for (const std::string& table : tables) {
    auto it = counts.find(table);
    if (it != counts.end() && it->second > 0) held.emplace_back(table, it->second);
  }
  return held;
}

bool table_exists(db::Database& engine, const std::string& table_name) {
  for (const std::string& name : target_table_names(engine)) {
    if (name == table_name) return true;
  }
  return false;
}

TableCopy migrate_table_data(sqlite3* conn_lite, pg_conn* conn_pg, const std::string& table_name,
                             db::Database& engine, const std::string& id_column) {
  try {
    return {copy_rows(conn_lite, conn_pg, table_name, engine, id_column), std::nullopt};
  } catch (const std::exception& e) {
    if (PQtransactionStatus(conn_pg) != PQTRANS_IDLE) exec_plain(conn_pg, "ROLLBACK");
    // The server's message and its detail on one line, as the log is read line by line.
    std::string error = e.what();
    std::replace(error.begin(), error.end(), '\n', ' ');
    mig_log("CRITICAL ERROR migrating table " + table_name + ": " + error);
    return {0, error};
  }
}

}  // namespace tarvo::maintenance
