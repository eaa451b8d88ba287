#include "web/users/after_commit.hpp"

#include <exception>

#include "base/log.hpp"
#include "db/error_text.hpp"
#include "db/outage.hpp"

namespace tarvo::web {

bool after_commit(db::Database& db, std::vector<std::string>& warnings, const std::string& warning,
                  const std::function<void(db::UnitOfWork&)>& step, double wait) {
  try {
    db::run_through_outage(db, step, wait);
    return true;
  } catch (const std::exception& e) {
    log::error("{}: {}", warning, e.what());
    warnings.push_back(warning + ": " +
                       (db::is_outage(e) ? std::string("the database cannot be reached")
                                         : db::shown_error_text(e, false)));
    return false;
  }
}

}  // namespace tarvo::web
