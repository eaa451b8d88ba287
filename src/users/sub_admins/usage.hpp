#pragma once
// Sub-admin traffic totals recomputed from their users' counters, and the live usage cache of
// sub-admins that the recount empties.
#include <cstdint>

#include "db/database.hpp"

namespace tarvo::users {

// Sets every sub-admin's total_data_used_bytes to the download + upload bytes of the users it
// owns now (a null counter read as 0; 0 for a sub-admin without users) with one grouped query
// and one commit, then empties the live usage cache and logs "Sub-admin data usage successfully
// updated (Optimized) and live cache reset.". An error is rolled back and logged ("Error in
// update_sub_admin_usage job: <e>"); nothing is thrown.
void update_sub_admin_usage(db::Database& db);

// The live usage cache: a whole number per sub-admin id, 0 for an id it does not hold.
int64_t sub_admin_live_usage(int64_t sub_admin_id);
void set_sub_admin_live_usage(int64_t sub_admin_id, int64_t value);

}  // namespace tarvo::users
