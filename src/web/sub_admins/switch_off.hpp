#pragma once
// The users that switching a sub-admin off takes out of service with "SUB_ADMIN_DISABLED" (the
// account's edit page and the REST edit): those that are on or already held by the sub-admin. A
// user that is off for a reason of its own (switched off by hand, its time or data run out, a
// connection-limit ban) keeps it and is not disabled again, so switching the sub-admin on again
// does not bring it back.
#include <cstdint>
#include <string>
#include <vector>

#include "db/database.hpp"

namespace tarvo::web {

struct SwitchedOffUser {
  int64_t id = 0;
  std::string username;
};

// The account's users to take off, in the order the database lists them.
std::vector<SwitchedOffUser> users_to_switch_off(db::Database& db, int64_t sub_admin_id);

// Gives them "SUB_ADMIN_DISABLED" in the caller's write transaction, after their disables: each
// only while it is still on, held by its sub-admin or carries the "GENERAL_DISABLE" that its
// disable stored for a user that had no reason; one given a reason of its own since keeps it.
void mark_switched_off(db::UnitOfWork& uow, const std::vector<SwitchedOffUser>& users);

}  // namespace tarvo::web
