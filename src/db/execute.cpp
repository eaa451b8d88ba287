/*
 * Runs statements that may write, inside the unit's write transaction, by two routes. One goes
 * through SOCI and keeps a prepared statement in an object that later runs refill with new values.
 * The other calls SQLite directly and keeps its statements with the connection, found again by
 * their exact SQL text. On both routes a database error drops the prepared statement and goes to
 * throw_statement_error with the SQL.
 */
#include "db/model.hpp"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <stdexcept>

#include "db/bindings.hpp"
#include "db/kept_statements.hpp"
#include "db/statement_error.hpp"

namespace tarvo::db {

using detail::KeptQueries;
using detail::KeptWrite;
using detail::throw_statement_error;

struct RepeatedStatement::Prepared {
  explicit Prepared(soci::session& s) : st(s) {}
  soci::statement st;
  detail::Bindings bindings;
};

RepeatedStatement::RepeatedStatement(UnitOfWork& uow, std::string sql)
    : uow_(uow), sql_(std::move(sql)) {}

RepeatedStatement::~RepeatedStatement() = default;

void RepeatedStatement::run(const Params& params) {
  try {
    // Each run inside the unit's transaction (begun again after a commit).
    soci::session& s = uow_.write_sql();
    if (!prepared_ || !prepared_->bindings.refill(params)) {
      prepared_.reset();
      // Built in a local and moved into prepared_ only after the last step, so an exception part
      // way leaves prepared_ empty and not half bound.
      auto fresh = std::make_unique<Prepared>(s);
      fresh->st.alloc();
      for (const auto& [name, value] : params) fresh->bindings.bind(fresh->st, name, value);
      fresh->st.prepare(sql_);
      fresh->st.define_and_bind();
      prepared_ = std::move(fresh);
    }
    // The true makes SOCI exchange data with the bound variables, which is how refilled values
    // reach the statement.
    prepared_->st.execute(true);
  } catch (const soci::soci_error& e) {
    // A statement that failed is prepared anew by the next run.
    prepared_.reset();
    throw_statement_error(uow_, e, sql_);
  }
}

// The temporary lives for one run, so each call prepares its statement again.
void execute(UnitOfWork& uow, const std::string& sql, const Params& params) {
  RepeatedStatement(uow, sql).run(params);
}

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
    // SQLITE_STATIC makes SQLite keep only the pointer, so the caller's values must stay unchanged
    // until the bindings are cleared.
    return sqlite3_bind_text64(st, place, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  const std::string text = std::holds_alternative<DateTime>(v)
                               ? timeutil::to_db_text(std::get<DateTime>(v))
                               : timeutil::isoformat(std::get<Date>(v));
  // This text is a local that ends with the function, so SQLite must take its own copy.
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
  KeptQueries& kept = detail::kept_queries(uow);
  // The error copies the connection's message first, as later calls on the connection can replace
  // it.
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
    // A full store is emptied whole, and before the insert, so the new entry survives.
    if (kept.writes.size() >= KeptQueries::kMaxKept) kept.writes.clear();
    it = kept.writes.emplace(sql, std::make_unique<KeptWrite>(fresh)).first;
  }
  sqlite3_stmt* st = it->second->statement;
  if (static_cast<size_t>(sqlite3_bind_parameter_count(st)) != values.size()) {
    // Built before the erase because it still reads the entry's statement. Two values for three
    // parameters end here, before anything is bound.
    const std::string message = "execute_kept: " + std::to_string(values.size()) +
                                " values for a statement of " +
                                std::to_string(sqlite3_bind_parameter_count(st)) + " parameters";
    kept.writes.erase(it);
    throw std::invalid_argument(message);
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1, so values[0] goes to place 1.
    const int rc = bind_value(st, static_cast<int>(i + 1), values[i]);
    if (rc != SQLITE_OK) {
      sqlite3_reset(st);
      fail(rc);
    }
  }
  // Rows the statement returns are stepped over and dropped until it is done or fails.
  int rc = sqlite3_step(st);
  while (rc == SQLITE_ROW) rc = sqlite3_step(st);
  // The reset gives the error of a failed step; the bound texts are let go with the bindings.
  const int reset = sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) fail(reset != SQLITE_OK ? reset : rc);
}

}  // namespace tarvo::db
