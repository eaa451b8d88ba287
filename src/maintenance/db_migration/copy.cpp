/*
 * Copies one SQLite table into the PostgreSQL table of the same name, and answers questions about
 * which tables and rows the target holds. The source rows are read into memory, converted to
 * parameter text and checked; only when no row is at fault does a transaction open on the
 * PostgreSQL connection. Rows that refer to something listed in RowsNotCopied are set aside before
 * these checks. The first write pass stops at the first error; a second pass, always rolled back,
 * then finds the refused rows. Errors travel as exceptions up to migrate_table_data, which closes
 * any open transaction and turns them into the failure text.
 */
#include "maintenance/db_migration/copy.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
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

// Server messages end in a newline, which would otherwise land in the middle of a fault list. Line
// breaks inside the text stay until migrate_table_data replaces them.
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

// Copies the value out, since SQLite's pointers hold only until the next step. The type is asked
// first because reading a column in another form may convert it and leave its reported type
// undefined.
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
      // The size is asked after the text or blob pointer, so that it counts the bytes of the form
      // just fetched.
      int size = sqlite3_column_bytes(stmt, column);
      // SQLite gives a null pointer for a blob of length zero; bytes then stays empty while type
      // still tells it from NULL.
      if (data) v.bytes.assign(static_cast<const char*>(data), static_cast<size_t>(size));
      break;
    }
    default:
      break;
  }
  return v;
}

// Meant for integers and floats only; any type other than integer is written from the real field.
std::string number_text(const LiteValue& v) {
  if (v.type == SQLITE_INTEGER) return std::to_string(v.integer);
  return pyjson::dumps(pyjson::Json(v.real));
}

// Writes PostgreSQL's hex form of bytea, so that a blob with NUL bytes can pass as a text
// parameter: the bytes 0 and 255 become \x00ff.
std::string hex_bytea(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "\\x";
  // The unsigned type matters: a byte above 127 read as a negative char would index outside the
  // digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The parameter text of a value bound for a column of the given (upper-case) type.
std::string converted(const LiteValue& v, const std::string& type) {
  // The type is searched, not compared, and an empty type matches neither special case. Ids and
  // foreign keys are converted with an empty type for that reason: integer 7 gives "7" on both
  // sides of a comparison. A number is true unless zero, a text or blob unless empty.
  if (type.find("BOOLEAN") != std::string::npos) {
    bool truth = v.type == SQLITE_INTEGER ? v.integer != 0
                 : v.type == SQLITE_FLOAT ? v.real != 0
                                          : !v.bytes.empty();
    return truth ? "true" : "false";
  }
  // Also matches JSONB. A number is a JSON document as it stands.
  if (type.find("JSON") != std::string::npos) {
    if (v.type == SQLITE_INTEGER || v.type == SQLITE_FLOAT) return number_text(v);
    try {
      return pyjson::dumps(pyjson::loads(v.bytes));
    } catch (const std::exception&) {
      // Text that does not parse is kept as a JSON string: the text hello is sent as "hello", with
      // the quotes.
      return pyjson::dumps(pyjson::Json(v.bytes));
    }
  }
  // NULL would come out here as an empty text, so callers test for it first and leave the value
  // out.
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
  // The prefix must open the type, so CHAR( does not match inside VARCHAR(. For VARCHAR(255), atoi
  // reads from "255)" and stops at the bracket. A VARCHAR without a length matches no prefix and
  // counts as unlimited.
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
  // A row whose id is NULL is named by its key columns too, as it would otherwise have no name to
  // look for.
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
    // A key column that the source lacks is left out of the name; if none remains, the row's place
    // is used.
    if (at == names.end()) continue;
    text += (text.empty() ? "" : ", ") + key + "=" + shown(row[at - names.begin()]);
  }
  // The position counts from zero and the text from one, so position 2 reads "row 3".
  return text.empty() ? "row " + std::to_string(position + 1) : "row " + text;
}

// Refuses a value that PostgreSQL would cut or change: a text holding a NUL byte (which no
// PostgreSQL text holds, and which a text parameter would end at) or a text longer than its
// column's declared length (the server would fail the row or, for trailing blanks, drop them).
void check_storable(const LiteValue& v, const std::string& column, const std::string& type,
                    const std::string& param) {
  // A boolean is sent as true or false whatever the source held, so neither its bytes nor its
  // length matter.
  if (type.find("BOOLEAN") != std::string::npos) return;
  if (v.type == SQLITE_TEXT) {
    // The place is given in characters counted from one: in a text of a, b, NUL, c the message
    // says character 3. The test comes before the JSON exit below, so JSON columns are covered as
    // well.
    if (size_t nul = v.bytes.find('\0'); nul != std::string::npos) {
      throw std::runtime_error(
          "column " + column + " holds a NUL byte at character " +
          std::to_string(pytext::length(std::string_view(v.bytes).substr(0, nul)) + 1) +
          ", which PostgreSQL cannot store in a text");
    }
  }
  if (type.find("JSON") != std::string::npos) return;
  // The length is taken from the converted parameter, not the source value, because a number may
  // go into a text column: integer 12345 for a VARCHAR(4) holds 5 characters and is refused.
  if (int length = declared_length(type); length > 0) {
    size_t held = pytext::length(param);
    if (held > static_cast<size_t>(length)) {
      throw std::runtime_error("column " + column + " holds " + std::to_string(held) +
                               " characters, its column takes " + std::to_string(length));
    }
  }
}

// Marks errors reported through libpq. write_rows catches this type alone, so any other exception
// ends the copy instead of being counted as a refused row.
class PgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The result of a statement, or the server's message as an error.
struct PgResult {
  PGresult* res;
  // PQclear accepts null, which libpq returns when it cannot make a result at all.
  ~PgResult() { PQclear(res); }
};

// Throws unless the statement succeeded. A null result has the status of a fatal error and no
// message of its own, so the connection's message is used. Callers keep the result in a PgResult,
// which frees it when this throws.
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
  // Frees the statements on the server, as the connection outlives this object. The outcome is
  // ignored, so a broken connection or aborted transaction does not throw from the destructor.
  ~Prepared() {
    for (auto& [sql, name] : names_) {
      PgResult r{PQexec(conn_, ("DEALLOCATE " + name).c_str())};
    }
  }
  // Runs the statement with text parameters; true when it returned a row.
  bool run(const std::string& sql, const std::vector<std::string>& values) {
    auto it = names_.find(sql);
    if (it == names_.end()) {
      // The counter is shared by all instances, so a name is not used twice on a connection even
      // if an earlier DEALLOCATE failed.
      std::string name = "tarvo_mig_" + std::to_string(++counter_);
      // No parameter types are given: the server infers them from the statement, so the text "7"
      // is read as a number for an integer column.
      PgResult r{PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr)};
      check(conn_, r.res);
      // Remembered only after the server accepted it; a failed prepare is tried again under a new
      // name.
      it = names_.emplace(sql, name).first;
    }
    // The pointers lead into values, which must stay unchanged until the call returns. Each
    // parameter ends at its first NUL byte, hence the check in check_storable and the hex form of
    // blobs.
    std::vector<const char*> params;
    params.reserve(values.size());
    for (const std::string& v : values) params.push_back(v.c_str());
    PgResult r{PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(params.size()),
                              params.data(), nullptr, nullptr, 0)};
    check(conn_, r.res);
    // An INSERT without RETURNING ends as a command without rows and gives false; the presence
    // probe is what can give true.
    return PQresultStatus(r.res) == PGRES_TUPLES_OK && PQntuples(r.res) > 0;
  }

 private:
  PGconn* conn_;
  std::map<std::string, std::string> names_;
  static inline unsigned long counter_ = 0;
};

struct SqliteStatement {
  sqlite3_stmt* stmt = nullptr;
  // Finalizing null does nothing, so a statement that failed to prepare is fine here.
  ~SqliteStatement() { sqlite3_finalize(stmt); }
};

// The refused rows of one table: the first MIG_NAMED_ROWS named, every one counted.
class RowFaults {
 public:
  void add(std::string fault) {
    if (named_.size() < MIG_NAMED_ROWS) named_.push_back(std::move(fault));
    ++count_;
  }
  bool empty() const { return count_ == 0; }
  std::string text() const {
    std::string out = std::to_string(count_) + (count_ == 1 ? " row refused" : " rows refused");
    // With 12 refused rows and a limit of 10 the text begins "12 rows refused, the first 10 named:
    // ".
    if (count_ > named_.size()) out += ", the first " + std::to_string(named_.size()) + " named";
    out += ": ";
    for (size_t i = 0; i < named_.size(); ++i) out += (i == 0 ? "" : "; ") + named_[i];
    return out;
  }

 private:
  std::vector<std::string> named_;
  size_t count_ = 0;
};

// The source columns that hold a foreign key, each with the table it names (every key of the
// model names a table's id).
std::vector<std::pair<size_t, std::string>> foreign_keys(const std::string& table,
                                                         const std::vector<std::string>& names) {
  // A reference is written as table and column with a dot between, so "nodes.id" gives "nodes".
  // Keys whose column the source lacks are skipped, as there is no value to follow.
  std::vector<std::pair<size_t, std::string>> keys;
  for (const db::Table* model : core::all_tables()) {
    if (model->name != table) continue;
    for (const db::Column& column : model->columns) {
      if (column.references.empty()) continue;
      auto at = std::find(names.begin(), names.end(), column.name);
      if (at == names.end()) continue;
      keys.emplace_back(at - names.begin(),
                        column.references.substr(0, column.references.find('.')));
    }
  }
  return keys;
}

// One source row's insert, its values converted and checked.
struct RowInsert {
  size_t source = 0;              // its place in the source
  std::optional<std::string> id;  // for the presence probe
  size_t sql = 0;                 // its statement, in the table's list (one per column list)
  // In placeholder order: the first value is $1. NULLs and columns the target lacks have no entry.
  std::vector<std::string> values;
};

// Runs the inserts in the open transaction; the rows inserted. Without `faults` the first error
// ends it; with them each row runs under a savepoint of its own and every refused row is counted
// there, so one pass names them all.
int64_t write_rows(PGconn* conn_pg, Prepared& statements, const std::vector<RowInsert>& inserts,
                   const std::vector<std::string>& sqls, const std::string& probe,
                   const std::function<std::string(size_t)>& key_of, RowFaults* faults) {
  int64_t count = 0;
  for (const RowInsert& row : inserts) {
    // After an error PostgreSQL refuses everything in the transaction until a rollback; the
    // savepoint limits that to one row, so the next can still be tried.
    if (faults) exec_plain(conn_pg, "SAVEPOINT tarvo_mig_row");
    try {
      // A row without an id is inserted without a probe. The probe also sees rows inserted earlier
      // in this transaction, so an id that comes twice goes in once.
      const bool present = row.id && statements.run(probe, {*row.id});
      if (!present) statements.run(sqls[row.sql], row.values);
      if (faults) exec_plain(conn_pg, "RELEASE SAVEPOINT tarvo_mig_row");
      if (!present) ++count;
    } catch (const PgError& e) {
      // The transaction is left aborted here; the caller must roll it back.
      if (!faults) throw std::runtime_error(key_of(row.source) + ": " + e.what());
      // Undoes the row but keeps the savepoint, which the next SAVEPOINT of the same name hides.
      // The caller ends the transaction and with it all of them.
      exec_plain(conn_pg, "ROLLBACK TO SAVEPOINT tarvo_mig_row");
      faults->add(key_of(row.source) + ": " + e.what());
    }
  }
  return count;
}

class RowsRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns an empty result when there is nothing to copy and throws on failure. Only
// migrate_table_data calls it, and relies on it to write nothing outside its own transaction.
TableCopy copy_rows(sqlite3* conn_lite, PGconn* conn_pg, const std::string& table,
                    db::Database& engine, const RowsNotCopied& not_copied,
                    const std::string& id_column) {
  TableCopy out;
  if (!table_exists(engine, table)) {
    mig_log("Skipping: Table " + table + " does not exist in target DB.");
    return out;
  }
  std::map<std::string, std::string> pg_columns_info;
  {
    db::Connection conn = engine.connect();
    for (const auto& c : db::Inspector(conn.session(), engine.engine()).columns(table)) {
      pg_columns_info[c.name] = c.type;
    }
  }
  if (pg_columns_info.empty()) return out;

  SqliteStatement read;
  const std::string select = "SELECT * FROM " + table;
  if (sqlite3_prepare_v2(conn_lite, select.c_str(), -1, &read.stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(conn_lite));
  }
  const int ncols = sqlite3_column_count(read.stmt);
  std::vector<std::string> names;
  for (int i = 0; i < ncols; ++i) names.emplace_back(sqlite3_column_name(read.stmt, i));
  // All rows stay in memory, as the whole table is checked before the first write and faults name
  // rows by their index here.
  std::vector<std::vector<LiteValue>> rows;
  for (int rc; (rc = sqlite3_step(read.stmt)) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(conn_lite));
    std::vector<LiteValue> row;
    row.reserve(static_cast<size_t>(ncols));
    for (int i = 0; i < ncols; ++i) row.push_back(read_value(read.stmt, i));
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return out;

  std::optional<size_t> id_at;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == id_column) id_at = i;
  }
  const auto key_of = [&](size_t r) { return row_key(table, names, rows[r], id_at, r); };
  const std::vector<std::pair<size_t, std::string>> parents = foreign_keys(table, names);

  // Every row checked before anything is written, so that one run names every refused value.
  RowFaults faults;
  std::vector<RowInsert> inserts;
  inserts.reserve(rows.size());
  std::vector<std::string> sqls;
  // Rows that are NULL in different columns need different column lists. If one row has id and
  // name and the next only id, two statements are made and each row keeps the index of its own.
  std::map<std::string, size_t> sql_at;
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::vector<LiteValue>& row = rows[r];
    const bool has_id = id_at && row[*id_at].type != SQLITE_NULL;
    bool held = false;
    for (const auto& [at, parent] : parents) {
      // A NULL key refers to nothing and never holds a row back.
      if (row[at].type == SQLITE_NULL || !not_copied.misses(parent, converted(row[at], ""))) {
        continue;
      }
      // The loop goes on after the first match, so that every table the row waits for is listed.
      held = true;
      out.held_back_for.insert(parent);
    }
    if (held) {
      ++out.held_back;
      // Stored in the text form that misses compares, so the ids can serve as a later table's
      // RowsNotCopied entries. A held-back row skips the value checks below and cannot make the
      // table fail.
      if (has_id) out.held_back_ids.insert(converted(row[*id_at], ""));
      continue;
    }
    RowInsert insert;
    insert.source = r;
    if (has_id) insert.id = converted(row[*id_at], "");
    std::string cols_str, placeholders;
    try {
      for (size_t i = 0; i < names.size(); ++i) {
        auto type = pg_columns_info.find(names[i]);
        // Placeholders are numbered by the values kept: with id 7, a NULL name and port 1, the
        // list is id, port and the numbers are $1, $2.
        if (type == pg_columns_info.end() || row[i].type == SQLITE_NULL) continue;
        insert.values.push_back(converted(row[i], type->second));
        check_storable(row[i], names[i], type->second, insert.values.back());
        cols_str += (cols_str.empty() ? "" : ",") + ident(names[i]);
        placeholders += (placeholders.empty() ? "$" : ",$") + std::to_string(insert.values.size());
      }
    } catch (const std::exception& e) {
      // The first bad value ends the check of its row, so a row counts once; later rows are still
      // checked.
      faults.add(key_of(r) + ": " + e.what());
      continue;
    }
    // A row with no value left has no column list to build an INSERT from.
    if (insert.values.empty()) continue;
    // The size before the push is the index the new statement will get; for a known column list
    // the stored index comes back instead.
    auto [at, added] = sql_at.emplace(cols_str, sqls.size());
    if (added) {
      sqls.push_back("INSERT INTO " + ident(table) + " (" + cols_str + ") VALUES (" + placeholders +
                     ")");
    }
    insert.sql = at->second;
    inserts.push_back(std::move(insert));
  }
  // Thrown before BEGIN, so there is nothing to roll back.
  if (!faults.empty()) throw RowsRefused(faults.text());

  // Prepared on first use only, so a table without this id column never sends it.
  const std::string probe =
      "SELECT 1 FROM " + ident(table) + " WHERE " + ident(id_column) + " = $1";
  // Declared outside the try block so that both passes share it: prepared statements survive a
  // ROLLBACK in PostgreSQL.
  Prepared statements(conn_pg);
  exec_plain(conn_pg, "BEGIN");
  try {
    out.rows = write_rows(conn_pg, statements, inserts, sqls, probe, key_of, nullptr);
  } catch (const std::exception& first) {
    // Again, each row on its own, to name every row the server refuses; nothing of it stays.
    exec_plain(conn_pg, "ROLLBACK");
    exec_plain(conn_pg, "BEGIN");
    write_rows(conn_pg, statements, inserts, sqls, probe, key_of, &faults);
    exec_plain(conn_pg, "ROLLBACK");
    // The second pass may refuse no row, for example when the first error was a passing one; the
    // first error is then the one reported.
    throw RowsRefused(faults.empty() ? first.what() : faults.text());
  }
  // Outside the try block: an error at commit, such as a deferred constraint, does not start a
  // second pass but goes straight to migrate_table_data.
  exec_plain(conn_pg, "COMMIT");
  return out;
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
    // Counting a table that does not exist would be an error and abort the transaction for the
    // tables after it.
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
  // Walks the list and not the map, which is sorted by name, to keep the caller's order.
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

bool RowsNotCopied::misses(const std::string& table, const std::string& id) const {
  // For a table that failed as a whole every id is missing, so ids need not list them. Otherwise,
  // with ids holding "3" for nodes, a row that refers to node 3 is held back and one that refers
  // to node 4 is copied.
  if (tables.count(table)) return true;
  auto it = ids.find(table);
  return it != ids.end() && it->second.count(id) > 0;
}

TableCopy migrate_table_data(sqlite3* conn_lite, pg_conn* conn_pg, const std::string& table_name,
                             db::Database& engine, const RowsNotCopied& not_copied,
                             const std::string& id_column) {
  try {
    return copy_rows(conn_lite, conn_pg, table_name, engine, not_copied, id_column);
  } catch (const std::exception& e) {
    // The connection is idle when the error came before BEGIN, after the second pass or from a
    // failed COMMIT. On a lost connection the state is not idle, the ROLLBACK fails too and its
    // error leaves this function.
    if (PQtransactionStatus(conn_pg) != PQTRANS_IDLE) exec_plain(conn_pg, "ROLLBACK");
    // The server's message and its detail on one line, as the log is read line by line.
    std::string error = e.what();
    std::replace(error.begin(), error.end(), '\n', ' ');
    mig_log("CRITICAL ERROR migrating table " + table_name + ": " + error);
    // A fresh result, so that no row or held-back counts accompany a failure.
    TableCopy failed;
    failed.failure = error;
    return failed;
  }
}

}  // namespace tarvo::maintenance
