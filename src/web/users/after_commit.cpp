#include "web/users/after_commit.hpp"

#include <exception>

#include "base/log.hpp"
#include "db/error_text.hpp"
#include "db/outage.hpp"

namespace tarvo::web {

std::string after_commit_failure(const std::exception& error) {
  return db::is_outage(error) ? std::string("the database cannot be reached")
                              : db::shown_error_text(error, false);
}

bool after_commit(db::Database& db, std::vector<std::string>& warnings, const std::string& warning,
                  const std::function<void(db::UnitOfWork&)>& step, double wait) {
  try {
    db::run_through_outage(db, step, wait);
    return true;
  } catch (const std::exception& e) {
    log::error("{}: {}", warning, e.what());
    warnings.push_back(warning + ": " + after_commit_failure(e));
    return false;
  }
}

}  // namespace tarvo::web
