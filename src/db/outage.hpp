#pragma once
// Work that must get through a short database outage, and the outcome of a commit whose answer
// was lost with its connection.
//
// A commit on PostgreSQL may reach the server and be carried out while the connection breaks
// before its answer comes back: the caller sees an error, the server holds the changes. The
// transaction's id, taken before the commit, tells which it was: the server keeps the outcome
// of its recent transactions (txid_status).
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

#include "db/database.hpp"

namespace tarvo::db {

// How long work waits for a database that cannot be reached before its error stands.
inline constexpr double OUTAGE_WAIT_SECONDS = 30;

// What a reply says of work that failed because the database could not be reached.
inline constexpr const char* OUTAGE_MESSAGE =
    "The database cannot be reached; try again in a minute.";

// True for an error of the database layer met because no connection could be made or the one in
// use broke (ConnectionFailure, also inside the statement layer's errors).
bool is_outage(const std::exception& error);

// True when a connection can be had now.
bool reachable(Database& database);

// Runs `work` in a unit of work of its own. When it fails with a database error while the
// database cannot be reached, it runs again once the database answers, for up to `wait`
// seconds (the first wait is logged); a database error of a database that answers (on a run
// after the database came back) and the error at the end of the wait reach the caller.
void run_through_outage(Database& database, const std::function<void(UnitOfWork&)>& work,
                        double wait = OUTAGE_WAIT_SECONDS);

// PostgreSQL: the id of the unit's open transaction (one is assigned if it has none yet), for
// commit_outcome; nothing on SQLite, whose failed commit did not commit.
std::optional<std::int64_t> transaction_id(UnitOfWork& uow);

enum class CommitOutcome { committed, rolled_back, unknown };

// After a commit of the transaction `id` that failed: whether the server committed it, asked
// through new connections. Waits for the database to answer and for the server to end a
// transaction whose connection it has not yet seen go, for up to `wait` seconds; unknown after
// that.
CommitOutcome commit_outcome(Database& database, std::int64_t id,
                             double wait = OUTAGE_WAIT_SECONDS);

// A failed commit whose outcome the server could not tell (commit_settled).
class CommitOutcomeUnknown : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Commits the unit. When the commit fails on PostgreSQL, the unit gives back its connection and
// the server is asked what became of the transaction: one it committed returns as a commit does
// (with a warning in the log), one it rolled back throws the commit's error, and one whose
// outcome stays unknown throws CommitOutcomeUnknown with the commit's error text. On SQLite it
// is commit().
void commit_settled(UnitOfWork& uow, double wait = OUTAGE_WAIT_SECONDS);

}  // namespace tarvo::db
