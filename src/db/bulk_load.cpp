/*
 * Writes many rows through the engine's native library, underneath SOCI but on the unit's own
 * connection. BulkLoad chooses an engine when it is built and forwards each call to it: Sqlite
 * steps one prepared INSERT per row, while Postgres gathers encoded rows in a buffer and streams
 * them into a COPY. Both report errors through fail(), in the shape of a SOCI error.
 * IndexesSetAside works apart from them with ordinary statements: it is built before the load and
 * restored after finish(), because a running COPY occupies the connection.
 */
#include "db/bulk_load.hpp"

#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <charconv>
#include <exception>
#include <stdexcept>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "db/error_text.hpp"
#include "db/schema.hpp"

namespace tarvo::db {
namespace {

// SOCI declares the SQLite library inside this namespace.
using namespace sqlite_api;

// Bytes of encoded rows gathered before a send. The size is tested after a whole row, so a buffer
// can pass this mark by part of a row.
constexpr size_t kCopyChunk = 256 * 1024;

std::string column_list(const std::vector<std::string>& columns) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) out += (i ? ", " : "") + quote_identifier(columns[i]);
  return out;
}

// A name from the catalog as an identifier in a statement, whatever it holds.
std::string quoted_name(const std::string& name) {
  // A quote inside the name is doubled: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The server's message without the lines that quote the refused row ("DETAIL:", and COPY's
// "CONTEXT:" naming the line and its value): the panel's statement errors never carry values.
std::string without_row(const std::string& message) {
  std::string out;
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find('\n', start);
    // Each line keeps its newline, so the lines that stay join up unchanged. "ERROR: x", "DETAIL:
    // y" and "HINT: z" on three lines leave the first and third.
    const std::string line =
        message.substr(start, end == std::string::npos ? end : end - start + 1);
    if (!line.starts_with("DETAIL:") && !line.starts_with("CONTEXT:")) out += line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The statement quoted here holds ? marks or a COPY header, so it shows no row values either.
[[noreturn]] void fail(const std::string& message, const std::string& sql) {
  throw soci::soci_error(without_row(message) + STATEMENT_MARKER + sql + "\"");
}

// The text a time, date or boolean is bound as (a time with zone as UTC on PostgreSQL).
std::string value_text(const Value& value, ColumnType type, bool postgres) {
  if (auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&value))
    return postgres ? (*b ? "true" : "false") : (*b ? "1" : "0");
  if (auto* d = std::get_if<double>(&value)) return pytext::float_repr(*d);
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  if (auto* dt = std::get_if<DateTime>(&value)) {
    return timeutil::to_db_text(*dt) +
           (postgres && type == ColumnType::datetime_tz ? "+00:00" : "");
  }
  if (auto* day = std::get_if<Date>(&value)) return timeutil::isoformat(*day);
  // Reached for NULL, which both callers handle beforehand because an empty text would not be
  // NULL.
  return "";
}

// `text` escaped for a COPY's text format, appended to `out`.
void append_escaped(std::string& out, std::string_view text) {
  // An unescaped tab would start the next column and a newline the next row. Doubling the
  // backslash also keeps a text that reads \N apart from the NULL mark, since it goes out as \\N.
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

// copy_text() of `value` appended to `out`; integers, booleans and NULL written there at once.
void append_copy_text(std::string& out, const Value& value, ColumnType type) {
  if (std::holds_alternative<std::monostate>(value)) {
    out += "\\N";
  } else if (auto* n = std::get_if<int64_t>(&value)) {
    // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room and its error is not looked at.
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, *n);
    out.append(digits, end);
  } else if (auto* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else if (auto* text = std::get_if<std::string>(&value)) {
    append_escaped(out, *text);
  } else {
    append_escaped(out, value_text(value, type, true));
  }
}

}  // namespace

std::string copy_text(const Value& value, ColumnType type) {
  std::string out;
  append_copy_text(out, value, type);
  return out;
}

// What BulkLoad needs from either engine. last_row_id stays 0 unless an engine sets it, which
// Postgres does not.
struct BulkLoad::Engine {
  virtual ~Engine() = default;
  virtual void add(const std::vector<Value>& row) = 0;
  virtual void finish() = 0;
  int64_t last_row_id = 0;
};

struct BulkLoad::Sqlite : BulkLoad::Engine {
  Sqlite(UnitOfWork& uow, const Table& table, const std::vector<std::string>& columns) : uow_(uow) {
    std::string marks;
    for (size_t i = 0; i < columns.size(); ++i) marks += i ? ", ?" : "?";
    sql_ = "INSERT INTO " + quote_identifier(table.name) + " (" + column_list(columns) +
           ") VALUES (" + marks + ")";
    for (const std::string& column : columns)
      types_.push_back(detail::column_of(table, column).type);
    texts_.resize(columns.size());
    // write_sql() opens the write transaction before the statement is prepared. The handle still
    // belongs to the session, so this object must not outlive the unit's connection.
    handle_ = static_cast<soci::sqlite3_session_backend*>(uow.write_sql().get_backend())->conn_;
    // On failure SQLite leaves the statement null, so throwing here, where the destructor will not
    // run, leaks nothing.
    if (sqlite3_prepare_v2(handle_, sql_.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
      fail(sqlite3_errmsg(handle_), sql_);
    }
  }
  ~Sqlite() override { sqlite3_finalize(statement_); }

  void add(const std::vector<Value>& row) override {
    // Resetting a statement keeps its old bindings, so a row that was too short would silently
    // repeat values from the row before.
    if (row.size() != types_.size()) throw std::invalid_argument("a row of the wrong length");
    uow_.write_sql();  // the write gate, as for every statement that writes
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    sqlite3_reset(statement_);
    for (size_t i = 0; i < row.size(); ++i) {
      // SQLite counts parameters from 1, so row[0] goes to position 1.
      const int at = static_cast<int>(i) + 1;
      const Value& value = row[i];
      int rc;
      if (std::holds_alternative<std::monostate>(value)) {
        rc = sqlite3_bind_null(statement_, at);
      } else if (auto* n = std::get_if<int64_t>(&value)) {
        rc = sqlite3_bind_int64(statement_, at, *n);
      } else if (auto* b = std::get_if<bool>(&value)) {
        rc = sqlite3_bind_int64(statement_, at, *b ? 1 : 0);
      } else if (auto* d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(statement_, at, *d);
      } else if (auto* s = std::get_if<std::string>(&value)) {
        // SQLITE_STATIC makes SQLite keep the pointer without copying. The text must live until
        // the step below, which the caller's row does; the next add() binds all positions again
        // before stepping.
        rc = sqlite3_bind_text(statement_, at, s->data(), static_cast<int>(s->size()),
                               SQLITE_STATIC);
      } else {
        // The converted text is kept in a member because a temporary would be gone before the step
        // reads it.
        texts_[i] = value_text(value, types_[i], false);
        rc = sqlite3_bind_text(statement_, at, texts_[i].data(), static_cast<int>(texts_[i].size()),
                               SQLITE_STATIC);
      }
      if (rc != SQLITE_OK) fail(sqlite3_errmsg(handle_), sql_);
    }
    if (sqlite3_step(statement_) != SQLITE_DONE) {
      // The message is copied first, since it lives in memory that later calls on the handle may
      // overwrite.
      const std::string message = sqlite3_errmsg(handle_);
      sqlite3_reset(statement_);
      fail(message, sql_);
    }
    last_row_id = sqlite3_last_insert_rowid(handle_);
  }
  void finish() override { sqlite3_reset(statement_); }

 private:
  UnitOfWork& uow_;
  std::string sql_;
  std::vector<ColumnType> types_;
  std::vector<std::string> texts_;
  sqlite3* handle_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

struct BulkLoad::Postgres : BulkLoad::Engine {
  Postgres(UnitOfWork& uow, const Table& table, const std::vector<std::string>& columns) {
    sql_ = "COPY " + quote_identifier(table.name) + " (" + column_list(columns) + ") FROM STDIN";
    for (const std::string& column : columns)
      types_.push_back(detail::column_of(table, column).type);
    connection_ =
        static_cast<soci::postgresql_session_backend*>(uow.write_sql().get_backend())->conn_;
    // The server answers COPY with PGRES_COPY_IN and then waits for data. Any other status means
    // no copy has begun, so there is nothing to end.
    PGresult* result = PQexec(connection_, sql_.c_str());
    const bool started = PQresultStatus(result) == PGRES_COPY_IN;
    PQclear(result);
    if (!started) fail(PQerrorMessage(connection_), sql_);
    // Tells the destructor that a COPY is open; end() clears it.
    copying_ = true;
  }
  ~Postgres() override {
    // An abandoned load fails the transaction: none of its rows may be committed.
    if (copying_) end("the load was not finished");
  }

  void add(const std::vector<Value>& row) override {
    if (row.size() != types_.size()) throw std::invalid_argument("a row of the wrong length");
    // A row of 7, NULL and true becomes 7, tab, \N, tab, true and a newline.
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) buffer_ += '\t';
      append_copy_text(buffer_, row[i], types_[i]);
    }
    buffer_ += '\n';
    if (buffer_.size() >= kCopyChunk) send();
  }
  // Sends what is left in the buffer, then closes the COPY. A row refused by the server may show
  // up here, long after the add() that took it.
  void finish() override {
    send();
    const std::string error = end(nullptr);
    if (!error.empty()) fail(error, sql_);
  }

 private:
  void send() {
    if (buffer_.empty()) return;
    if (PQputCopyData(connection_, buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
      // Read before end(), whose own calls on the connection can replace this message.
      const std::string error = PQerrorMessage(connection_);
      end("the connection failed");
      fail(error, sql_);
    }
    buffer_.clear();
  }
  // Ends the COPY (with an error when `abandon` says why) and gives the server's error, if any.
  std::string end(const char* abandon) {
    // Cleared before the connection is used, so the destructor does not end the same COPY twice.
    copying_ = false;
    buffer_.clear();
    std::string error;
    // A null reason completes the COPY; a text makes the server fail it with that text.
    if (PQputCopyEnd(connection_, abandon) != 1) error = PQerrorMessage(connection_);
    // Results must be read until null before the connection takes another command. The loop
    // therefore goes on after an error, keeping the first one found.
    while (PGresult* result = PQgetResult(connection_)) {
      if (PQresultStatus(result) != PGRES_COMMAND_OK && error.empty()) {
        const char* message = PQresultErrorMessage(result);
        error = message && *message ? message : "the copy failed";
      }
      PQclear(result);
    }
    return error;
  }

  std::string sql_;
  std::vector<ColumnType> types_;
  PGconn* connection_ = nullptr;
  std::string buffer_;
  bool copying_ = false;
};

BulkLoad::BulkLoad(UnitOfWork& uow, const Table& table, std::vector<std::string> columns) {
  // Without columns both engines would build a statement with an empty column list.
  if (columns.empty()) throw std::invalid_argument("a bulk load needs columns");
  if (uow.database().is_postgres()) {
    engine_ = std::make_unique<Postgres>(uow, table, columns);
  } else {
    engine_ = std::make_unique<Sqlite>(uow, table, columns);
  }
}

BulkLoad::~BulkLoad() = default;

void BulkLoad::add(const std::vector<Value>& row) {
  engine_->add(row);
}

int64_t BulkLoad::last_row_id() const {
  return engine_->last_row_id;
}

void BulkLoad::finish() {
  engine_->finish();
}

// ---- IndexesSetAside ----

IndexesSetAside::IndexesSetAside(UnitOfWork& uow, const std::string& table)
    : uow_(uow), exceptions_(std::uncaught_exceptions()) {
  // Both queries return the index name and the statement that makes it. SQLite stores a null sql
  // for the indexes it creates itself behind keys and unique constraints. A unique index made by
  // its own CREATE statement is set aside too, so duplicates in the load come to light in
  // restore().
  const char* sql =
      uow.database().is_postgres()
          ? "SELECT c.relname AS name, pg_get_indexdef(i.indexrelid) AS definition "
            "FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
            "JOIN pg_class t ON t.oid = i.indrelid "
            "WHERE t.relname = :t AND t.relnamespace = current_schema()::regnamespace "
            "AND NOT i.indisprimary "
            "AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid = i.indexrelid) "
            "ORDER BY c.relname"
          : "SELECT name, sql AS definition FROM sqlite_master "
            "WHERE type = 'index' AND tbl_name = :t AND sql IS NOT NULL ORDER BY name";
  std::vector<std::string> names;
  for (const Row& row : query(uow, sql, {{"t", table}})) {
    names.push_back(row["name"].value_or(""));
    definitions_.push_back(row["definition"].value_or(""));
  }
  // Dropping starts once all definitions are held. If a drop throws, the constructor fails and no
  // destructor runs, so the indexes already dropped come back only through a rollback.
  for (const std::string& name : names) execute(uow, "DROP INDEX " + quoted_name(name));
}

IndexesSetAside::~IndexesSetAside() {
  // Counts are compared, not tested against zero, because the object may be built while another
  // exception is unwinding. Built at 1 and left at 1, it restores; left at 2, a new exception is
  // passing and it does not.
  if (restored_ || std::uncaught_exceptions() > exceptions_) return;
  // An exception leaving a destructor would end the process.
  try {
    restore();
  } catch (const std::exception&) {
    // The unit's commit then fails on the failed transaction (PostgreSQL), or the caller that
    // left without restore() took that risk.
  }
}

void IndexesSetAside::restore() {
  if (restored_) return;
  // Set before the statements run, so after a failure the destructor does not try them again.
  restored_ = true;
  for (const std::string& definition : definitions_) execute(uow_, definition);
}

}  // namespace tarvo::db
