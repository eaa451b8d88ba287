#pragma once
// Many rows of one table written at once inside a unit's write transaction, by what each engine
// offers for it, and a table's indexes set aside while they are written.
#include <memory>
#include <string>
#include <vector>

#include "db/model.hpp"

namespace tarvo::db {

// The rows go in the order they are added (the database draws their ids in that order), each
// value stored as a bound parameter of its kind would store it. On SQLite one statement is
// prepared once and bound by position for every row; on PostgreSQL the rows stream to the
// server as one COPY in its text format, which holds the connection until finish(): no other
// statement may run on the unit in between. A load that is not finished (an error, or leaving
// it) fails the unit's transaction on PostgreSQL, so its rows are never committed in part.
class BulkLoad {
 public:
  // `columns` are columns of `table`; a row gives a value for each, in that order.
  BulkLoad(UnitOfWork& uow, const Table& table, std::vector<std::string> columns);
  ~BulkLoad();
  BulkLoad(const BulkLoad&) = delete;
  BulkLoad& operator=(const BulkLoad&) = delete;

  void add(const std::vector<Value>& row);
  // SQLite: the row id the database gave the row added last (0 before the first); PostgreSQL
  // tells none (0).
  int64_t last_row_id() const;
  // Every row added is in the table; throws soci::soci_error with the server's message for a row
  // that it refused (PostgreSQL: the rows are checked as they arrive and at the end).
  void finish();

 private:
  struct Engine;
  struct Sqlite;
  struct Postgres;
  std::unique_ptr<Engine> engine_;
};

// The text of a value in a COPY's text format: backslash, tab, newline and carriage return
// escaped, NULL as \N, integers, numbers, booleans, times and dates as bound parameters give them.
std::string copy_text(const Value& value, ColumnType type);

// The indexes of a table that are not behind its key or a unique constraint, dropped inside the
// unit's transaction and made again as they were by restore(): one sort for each index after a
// bulk load in place of an entry placed for every row. Leaving without restore() because of an
// exception leaves them to the rollback that must follow; leaving without it otherwise makes
// them again.
class IndexesSetAside {
 public:
  IndexesSetAside(UnitOfWork& uow, const std::string& table);
  ~IndexesSetAside();
  IndexesSetAside(const IndexesSetAside&) = delete;
  IndexesSetAside& operator=(const IndexesSetAside&) = delete;

  void restore();
  // The statements that make them again (for tests and logs).
  const std::vector<std::string>& definitions() const { return definitions_; }

 private:
  UnitOfWork& uow_;
  std::vector<std::string> definitions_;
  int exceptions_ = 0;
  bool restored_ = false;
};

}  // namespace tarvo::db
