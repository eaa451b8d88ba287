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

// Rows per query when users or sub-admins are loaded by a set of keys: far below the bind
// parameter limits of both engines, and small on SQLite because it looks each named parameter
// up among those before it (a statement's parsing grows with the square of its parameters). On
// PostgreSQL each query is a round trip to the server: larger chunks, fewer trips.
inline constexpr size_t LOAD_CHUNK = 100;
inline constexpr size_t LOAD_CHUNK_POSTGRES = 1000;
inline size_t load_chunk(db::Engine engine) {
  return engine == db::Engine::postgres ? LOAD_CHUNK_POSTGRES : LOAD_CHUNK;
}

// The rows whose username is one of `names`, loaded LOAD_CHUNK names at a time (the same rows
// as one membership filter over all of them), with the tick's columns only.
std::vector<TickUser> load_users_named(db::UnitOfWork& uow, const std::vector<std::string>& names);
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
