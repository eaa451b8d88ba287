#include "db/model.hpp"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <cctype>
#include <memory>
#include <string_view>

#include "db/kept_statements.hpp"
#include "db/pg_rows.hpp"
#include "db/query_rows.hpp"
#include "db/soci_rows.hpp"
#include "db/statement_error.hpp"

namespace tarvo::db {
namespace {

using detail::KeptQueries;
using detail::PreparedQuery;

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

// Runs a query and hands `read` the query once it ran and gave a row: its statement stands on
// the first row, which SOCI read into its row, and its names and kinds are known.
void run_query(UnitOfWork& uow, const std::string& sql, const Params& params,
               const std::function<void(PreparedQuery&)>& read) {
  const bool reads = reads_only(sql);
  soci::session& s = reads ? uow.sql() : uow.write_sql();
  // SQLite parses a statement anew at each prepare; a reading query is kept on the connection.
  KeptQueries* kept = nullptr;
  if (reads && uow.database().engine() == Engine::sqlite) kept = &detail::kept_queries(uow);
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
    detail::throw_statement_error(uow, e, sql);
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
        add([&](size_t i) { return detail::engine_cell_text(row, i); });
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
      add([&](size_t i) { return detail::cell_text(*row.row, i, row.statement); });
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

}  // namespace tarvo::db
