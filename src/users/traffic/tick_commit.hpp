#pragma once
// The commit points of a traffic tick and the put-back of a tick that fails before its last
// commit. Every commit of the tick's unit of work goes through here, so that the counters
// that reach the database and the baselines kept in memory stay in step.
#include <optional>
#include <string>

#include "core/user_log.hpp"
#include "db/database.hpp"
#include "users/traffic/tick_context.hpp"

namespace tarvo::traffic {

// Writes the pending row changes and then the kept audit records into the unit's transaction
// and commits it; from then on the users' counters are in the database and a failure puts
// nothing of theirs back. Errors reach the caller with everything still kept for the put-back.
void commit_tick_changes(TickContext& ctx, db::UnitOfWork& uow);

// An audit record of the tick: kept for the tick's next commit, which stores it with the row
// changes pending then (or, when that commit fails, neither). Never touches the database.
void log_tick_user_action(TickContext& ctx, const std::string& username,
                          const std::string& action_type, const std::optional<std::string>& details,
                          const core::UserActionValues& values = {});

// The tick failed before its last commit: the traffic state entries and node totals of the
// users whose counters were not committed become what they were before the tick.
void put_back_uncommitted(TickContext& ctx);

}  // namespace tarvo::traffic
