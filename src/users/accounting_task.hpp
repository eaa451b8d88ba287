#pragma once
// The body every follow-up task of the traffic tick (a disable, re-enable or session kill of a
// user) runs in on its own thread: the task gets a database unit of work of its own, an ordinary
// failure is logged and goes no further, and the unit of work is always given back, with
// anything the task left uncommitted rolled back, however the task ended.
#include <functional>
#include <stdexcept>
#include <string>

#include "db/database.hpp"

namespace tarvo::users {

// What a task throws once it sees that its runner asked it to stop (its deadline passed): not
// a failure of the task, so nothing is logged for it.
class TaskCancelled : public std::runtime_error {
 public:
  TaskCancelled() : std::runtime_error("task cancelled") {}
};

using AccountingTask = std::function<void(db::UnitOfWork& uow)>;

// Runs `task` with a fresh unit of work of `db`. A failure is logged once at error level as
// "Async task failed in <name>: <error>" with the exception attached (<name> "unknown" when
// empty); TaskCancelled is not logged. Never throws.
void run_accounting_task(db::Database& db, const std::string& name,
                         const AccountingTask& task) noexcept;

}  // namespace tarvo::users
