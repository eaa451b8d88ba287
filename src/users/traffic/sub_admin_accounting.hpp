#pragma once
// The end of the traffic tick's database work: the sums of each sub-admin's users become the
// sub-admin's total, its daily usage row and, when it pays as it goes, a charge on its wallet;
// a wallet used up or a quota reached flags the sub-admin and marks its users. Then the tick
// commits (when anything changed) and saves the traffic state files that changed.
#include <cstdint>

#include "db/database.hpp"
#include "users/traffic/tick_context.hpp"

namespace tarvo::traffic {

// Sums of one tick beyond this (100 TiB) on either side are logged as unusual.
inline constexpr int64_t SANE_CYCLE_CAP = 109951162777600;

// The sub-admin loop over ctx.reseller_aggregator.
void account_sub_admins(TickContext& ctx, db::UnitOfWork& uow);

// The commit when a row or a counter changed, then the state saves (per-user state, then the
// node totals), each only when its state changed.
void finish_tick_database_work(TickContext& ctx, db::UnitOfWork& uow);

}  // namespace tarvo::traffic
