#pragma once
// The creation run of a panel request: one creation per name with the request's shared values,
// at most `pool` at a time, each reported as it ends; then what the reply and the
// background sync need of the users that were made.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "users/post_creation_sync.hpp"
#include "users/provisioning.hpp"

namespace tarvo::users {

inline constexpr std::size_t CREATION_POOL = 10;

// Called once per finished creation, successful or not, with the number finished so far (each
// value from 1 to total once, in any order across threads) and the total. An exception it
// throws is dropped.
using CreationProgress = std::function<void(int64_t current, int64_t total)>;

// create_and_provision_user for each name, with `shared` for everything but the name; the result
// records come back in the order of the names. A creation that throws instead of returning a
// record ends the run with that error (the first one in name order) once the others are done.
std::vector<pyjson::Json> run_creations(db::Database& db, httpclient::Client& node_session,
                                        const NewUserRequest& shared,
                                        const std::vector<std::string>& usernames,
                                        const CreationProgress& progress,
                                        std::size_t pool = CREATION_POOL);

// The names of the successful records, in order.
std::vector<std::string> successful_names(const std::vector<pyjson::Json>& results);

// The sync copy of each named user found in the database, in the order of the names (a name
// without a row is skipped). Database errors reach the caller.
std::vector<SyncMeta> sync_meta_list(db::Database& db, const std::vector<std::string>& usernames);

// get_user_data_dict of the rows of these names, in no particular order. Errors reach the
// caller.
std::vector<pyjson::Json> new_user_records(db::Database& db,
                                           const std::vector<std::string>& usernames);

}  // namespace tarvo::users
