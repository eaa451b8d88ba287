#pragma once
// Two sweeps over the user table that take users out of service: those whose expiry date has
// come ("EXPIRED") and those whose traffic has reached their data limit
// ("DATA_LIMIT_EXCEEDED"). Each disabled user gets an "AUTO_DISABLE" audit record, its reason
// and a 3650-day end written into its row, and a complete disable on a thread of its own that
// nobody waits for.
//
// Each user found is handled under its edit lock, its row read again there (a renewal or an edit
// since the query stands): its row and audit record are committed together before its background
// disable starts, which takes the lock in turn and disables the user only while the row still
// holds the sweep's reason. No connection is held while a lock is awaited. Nothing is thrown:
// failures are logged.
#include <cstdint>

#include "base/httpclient.hpp"
#include "db/database.hpp"

namespace tarvo::users {

// Bytes in one unit of data_limit: GB only for the exact text "GB", MB for every other text.
inline constexpr double SWEEP_GB_BYTES = 1073741824.0;
inline constexpr double SWEEP_MB_BYTES = 1048576.0;
inline constexpr int64_t SWEEP_DISABLE_DAYS = 3650;

// Every user whose expiry_date is at or before now and whose disable_reason is not "EXPIRED"
// (null included), whatever else disabled it.
void check_expiry_dates(db::Database& db, httpclient::Client& node_session);

// Every user with a data_limit above 0 whose upload + download bytes (null counting 0) reach
// data_limit times its unit; a user already disabled with "DATA_LIMIT_EXCEEDED" is skipped.
void check_data_limits(db::Database& db, httpclient::Client& node_session);

// Background disables started by the sweeps that have not returned yet.
int sweep_disables_in_flight();

}  // namespace tarvo::users
