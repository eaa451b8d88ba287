#pragma once
// The steps of a user write that come after its commit (reading back what was stored, the files
// and rows the reply shows). The write is done by then: a step is run again on a fresh unit of
// work through a short outage of the database, and one that still fails becomes a warning of
// the reply, which says what was stored, never the request's failure.
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "db/database.hpp"

namespace tarvo::web {

// How long a step after the commit waits for a database that cannot be reached.
inline constexpr double AFTER_COMMIT_WAIT = 5;

// Why a step after the commit failed, as a warning says it: "the database cannot be reached"
// for an outage, else the error's text as a reply shows it.
std::string after_commit_failure(const std::exception& error);

// Runs the step; true when it ran to its end. Else "<warning>: <after_commit_failure>" goes to
// `warnings`, and the error to the log.
bool after_commit(db::Database& db, std::vector<std::string>& warnings, const std::string& warning,
                  const std::function<void(db::UnitOfWork&)>& step,
                  double wait = AFTER_COMMIT_WAIT);

}  // namespace tarvo::web
