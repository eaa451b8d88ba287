#pragma once
// What the deletion of a sub-admin does to its users outside the database: each user disabled
// on every server by a bounded pool, and the users' stored client profiles removed by one
// command.
#include <cstddef>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "web/sub_admins/deletion.hpp"

namespace tarvo::web {

// Runs disable_user_completely for every name, at most `pool` at once, and returns when every
// run has ended. A run that throws is logged as "Error disabling user <name>: <error>"; the
// others go on. Logs "🔄 Disabling <n> users in parallel..." first and "✅ All <n> users
// disabled." at the end, whatever the runs met.
void disable_users_in_parallel(db::Database& db, httpclient::Client& node_session,
                               const std::vector<std::string>& usernames,
                               std::size_t pool = SUB_ADMIN_DELETION_POOL);

// Removes OVPN_FILES_DIR/<name>.ovpn of every name with one `xargs -0 rm -f`
// (users/client_file_removal); its outcome is not looked at and a missing profile is no error.
// A name that is not a safe user name gets no path (it is logged and skipped). Throws when the
// command cannot be started.
void remove_client_profiles(const std::vector<std::string>& usernames);

}  // namespace tarvo::web
