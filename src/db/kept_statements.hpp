#pragma once
// The statements kept on a SQLite connection by their text, so that a query or a write run
// again is not parsed again: the prepared queries with their bound values, and the library's
// own statements of writes bound by place.
#include <soci/soci.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/bindings.hpp"
#include "db/database.hpp"

namespace sqlite_api {
struct sqlite3_stmt;
}

namespace tarvo::db::detail {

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
  ~KeptWrite();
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

// The statements kept on the unit of work's connection (made with the first).
KeptQueries& kept_queries(UnitOfWork& uow);

}  // namespace tarvo::db::detail
