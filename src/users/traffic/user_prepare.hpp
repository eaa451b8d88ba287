#pragma once
// The opening of the tick's database work: which users the tick processes, their rows and
// their sub-admins' rows, the removal of the traffic state of names without a row, the
// connection-limit ban duration and the tick's start values.
#include <array>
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

// The columns of a user's row that the tick reads or writes; the other members of the rows it
// loads keep their initial values (secrets, notes and protocol keys are not the tick's).
inline constexpr std::array<const char*, 14> TICK_USER_COLUMNS = {"username",
                                                                  "expiry_date",
                                                                  "max_clients",
                                                                  "disabled_until",
                                                                  "data_limit",
                                                                  "data_limit_unit",
                                                                  "download_bytes",
                                                                  "upload_bytes",
                                                                  "activation_type",
                                                                  "pending_activation_days",
                                                                  "first_connection_at",
                                                                  "sub_admin_id",
                                                                  "last_connection_at",
                                                                  "disable_reason"};

// The rows whose username is one of `names`, loaded LOAD_CHUNK names at a time (the same rows
// as one membership filter over all of them), with TICK_USER_COLUMNS and the id only.
std::vector<core::User> load_users_named(db::UnitOfWork& uow,
                                         const std::vector<std::string>& names);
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
