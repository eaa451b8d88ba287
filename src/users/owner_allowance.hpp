#pragma once
// The owner's allowance checked in the transaction that stores a new user, so that the check and
// the insert are one step for any number of creations at once.
#include <cstdint>
#include <optional>
#include <string>

#include "db/database.hpp"

namespace tarvo::users {

inline constexpr const char* SUB_ADMIN_LIMIT_EXCEEDED = "Sub-admin user limit exceeded";
inline constexpr const char* SUB_ADMIN_QUOTA_EXCEEDED = "Quota exceeded.";

// Opens the unit's write transaction and holds the sub-admin's row until it ends (SQLite's write
// transaction holds every writer off; on PostgreSQL the row is locked FOR UPDATE, which every
// other creation for this sub-admin waits on), then gives the refusal when the sub-admin already
// owns as many users as its max_users_limit, or, with `quota_gates`, when its quota_exceeded
// flag is set. A sub-admin that no longer exists applies nothing. The caller inserts the row and
// commits in the same transaction.
std::optional<std::string> hold_owner_allowance(db::UnitOfWork& uow, int64_t sub_admin_id,
                                                bool quota_gates);

}  // namespace tarvo::users
