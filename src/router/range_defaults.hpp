#pragma once
// Every client range found now gets a stored range mapping: a range seen for the first time
// gets one that is switched off with the target "direct", so no range is steered through the
// router before an operator switches its mapping on. Once per installation (remembered in the
// settings) the active "direct" mappings of the ranges found are switched off as well.
#include "db/database.hpp"

namespace tarvo::router {

// The settings member that records the one-time switch-off.
inline constexpr const char* ROUTING_RANGE_DEFAULT_OFF_MIGRATED_KEY =
    "routing_range_default_off_migrated";

// Adds the missing mappings (one per range key, even when two ranges share it) and commits when
// it added any; then, unless the settings member is set, switches off the active "direct"
// mappings of the ranges found, commits, and sets the member. Failures of the range discovery,
// the database and the settings store are thrown.
void routing_ensure_default_range_mappings(db::Database& db);

}  // namespace tarvo::router
