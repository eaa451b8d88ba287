#pragma once
// The writer of the sub-admin action log (sub_admin_logs).
#include <optional>
#include <string>

#include "db/database.hpp"

namespace tarvo::core {

// Appends one sub_admin_logs row (created_at: UTC now; the details as given, null included) and
// commits the unit of work with it, the caller's pending changes too. True when stored; on any
// failure the unit of work is rolled back (the caller's pending changes with it) and false
// comes back. Never throws.
bool log_sub_admin_action(db::UnitOfWork& uow, const std::string& username,
                          const std::string& action,
                          const std::optional<std::string>& text_details);

}  // namespace tarvo::core
