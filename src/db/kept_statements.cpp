/*
 * Finalizes the SQLite statements kept for writes and creates a connection's statement cache in
 * its slot at first use.
 */
#include "db/kept_statements.hpp"

#include <soci/sqlite3/soci-sqlite3.h>

namespace tarvo::db::detail {

KeptWrite::~KeptWrite() {
  sqlite_api::sqlite3_finalize(statement);
}

KeptQueries& kept_queries(UnitOfWork& uow) {
  std::unique_ptr<StatementCache>& slot = uow.statements();
  if (!slot) slot = std::make_unique<KeptQueries>();
  return static_cast<KeptQueries&>(*slot);
}

}  // namespace tarvo::db::detail
