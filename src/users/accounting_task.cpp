#include "users/accounting_task.hpp"

#include <exception>
#include <memory>

#include "base/log.hpp"

namespace tarvo::users {
namespace {

void log_failure(const std::string& name, const std::exception* error) {
  const std::string shown = name.empty() ? "unknown" : name;
  try {
    std::string message = "Async task failed in " + shown + ": ";
    if (error) {
      log::write_exception(log::Level::error, message + error->what(), *error);
    } else {
      log::write(log::Level::error, message + "unknown error");
    }
  } catch (...) {
  }
}

}  // namespace

void run_accounting_task(db::Database& db, const std::string& name,
                         const AccountingTask& task) noexcept {
  std::unique_ptr<db::UnitOfWork> uow;
  try {
    uow = std::make_unique<db::UnitOfWork>(db);
    task(*uow);
  } catch (const TaskCancelled&) {
  } catch (const std::exception& e) {
    log_failure(name, &e);
  } catch (...) {
    log_failure(name, nullptr);
  }
  // Released whatever happened: what the task left uncommitted goes with it.
  try {
    if (uow && uow->in_transaction()) uow->rollback();
  } catch (const std::exception& e) {
    log::error("Async task {}: releasing its database work failed: {}", name, e.what());
  } catch (...) {
  }
  uow.reset();
}

}  // namespace tarvo::users
