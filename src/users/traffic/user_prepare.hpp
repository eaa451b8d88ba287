#pragma once
// The opening of the tick's database work: which users the tick processes, their rows and
// their sub-admins' rows, the removal of the traffic state of names without a row, the
// connection-limit ban duration and the tick's start values.
#include <cstdint>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "users/traffic/tick_context.hpp"

namespace tarvo::traffic {

// Rows per query on SQLite when users or sub-admins are loaded by a set of keys: small, because
// SQLite looks each named parameter up among those before it (a statement's parsing grows with
// the square of its parameters). PostgreSQL takes all the keys as one bound array in one query:
// one round trip, one parse, and a hashed membership test on the server.
inline constexpr size_t LOAD_CHUNK = 100;
// On PostgreSQL the rows are put group by group of this many names, each group in the server's
// order: the order in which the traffic state has always taken its new entries.
inline constexpr size_t NAMES_PER_GROUP = 1000;

// The rows whose username is one of `names` (sorted; the same rows as one membership filter over
// all of them), with the tick's columns only: chunk by chunk of `names` (LOAD_CHUNK on SQLite,
// NAMES_PER_GROUP on PostgreSQL), the rows of each in the database's order.
std::vector<TickUser> load_users_named(db::UnitOfWork& uow, const std::vector<std::string>& names);
// The same into `out` (emptied first), whose room a caller may keep from one call to the next.
void load_users_named(db::UnitOfWork& uow, const std::vector<std::string>& names,
                      std::vector<TickUser>& out);
std::vector<core::SubAdmin> load_sub_admins(db::UnitOfWork& uow, const std::set<int64_t>& ids);

// `cheater_ban_duration_minutes` of the settings: an integer as it is (true 1, false 0), a
// non-blank text holding a whole decimal number its value; 0 for anything else.
int64_t ban_minutes_of(const Json& settings);

// Fills the start values of `ctx` from the merged sessions and the traffic state, opening the
// unit's transaction for writing. False when there is no user to process: then no query has
// run. Database errors reach the caller.
bool prepare_tick_users(TickContext& ctx, db::UnitOfWork& uow,
                        const UserSessionsMap& user_sessions_map);

}  // namespace tarvo::traffic
