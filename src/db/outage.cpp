#include "db/outage.hpp"

#include <soci/soci.h>

#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "db/model.hpp"

namespace tarvo::db {
namespace {

// Between two tries of a database that does not answer.
constexpr double kRetryPause = 0.25;

}  // namespace

bool is_outage(const std::exception& error) {
  return dynamic_cast<const ConnectionFailure*>(&error) != nullptr;
}

bool reachable(Database& database) {
  try {
    Connection connection = database.connect();
    return true;
  } catch (const soci::soci_error&) {
    return false;
  }
}

void run_through_outage(Database& database, const std::function<void(UnitOfWork&)>& work,
                        double wait) {
  const double until = timeutil::monotonic() + wait;
  bool told = false;
  bool answered = false;  // the database answered after the last failure
  for (;;) {
    try {
      UnitOfWork uow(database);
      work(uow);
      return;
    } catch (const soci::soci_error& e) {
      if (answered || timeutil::monotonic() >= until) throw;
      // A database that answers now gets one more run: the failure may be the end of an outage.
      answered = reachable(database);
      if (!answered && !told) {
        log::warning("The database cannot be reached; trying again for up to {:g} s: {}", wait,
                     e.what());
        told = true;
      }
    }
    if (!answered) timeutil::pause(kRetryPause);
  }
}

std::optional<std::int64_t> transaction_id(UnitOfWork& uow) {
  if (!uow.database().is_postgres()) return std::nullopt;
  return query(uow, "SELECT txid_current() AS id").at(0).integer("id");
}

CommitOutcome commit_outcome(Database& database, std::int64_t id, double wait) {
  const double until = timeutil::monotonic() + wait;
  bool told = false;
  for (;;) {
    try {
      UnitOfWork uow(database);
      const std::vector<Row> rows = query(uow, "SELECT txid_status(:id) AS s", {{"id", id}});
      const std::optional<std::string>& status = rows.at(0)["s"];
      if (!status) return CommitOutcome::unknown;  // too old for the server to tell
      if (*status == "committed") return CommitOutcome::committed;
      if (*status == "aborted") return CommitOutcome::rolled_back;
      // "in progress": the server has not yet ended the transaction of the broken connection.
    } catch (const soci::soci_error& e) {
      if (!std::exchange(told, true)) {
        log::warning("The outcome of a commit cannot be asked yet: {}", e.what());
      }
    }
    if (timeutil::monotonic() >= until) return CommitOutcome::unknown;
    timeutil::pause(kRetryPause);
  }
}

void commit_settled(UnitOfWork& uow, double wait) {
  const std::optional<std::int64_t> id = uow.in_transaction() ? transaction_id(uow) : std::nullopt;
  try {
    uow.commit();
  } catch (const soci::soci_error& e) {
    if (!id) throw;
    uow.release();
    switch (commit_outcome(uow.database(), *id, wait)) {
      case CommitOutcome::committed:
        log::warning("A commit answered with an error, but the server carried it out: {}",
                     e.what());
        return;
      case CommitOutcome::rolled_back:
        throw;
      case CommitOutcome::unknown:
        throw CommitOutcomeUnknown(e.what());
    }
  }
}

}  // namespace tarvo::db
