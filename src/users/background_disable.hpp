#pragma once
// The disables that background work starts for one user (the expiry sweep's, the traffic tick's)
// and the tick's cut of a user stored off, each run under the user's edit lock from the row as
// read there: a user that came back on since the task was started (renewed, enabled, reset) is
// left on and nothing is stored, and a disable stores the reason it was started for.
#include <string>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "users/disable.hpp"

namespace tarvo::users {

// The reason a background disable of `ban_duration_minutes` (as disable_user_outcome takes it)
// stands for: the text itself, "CONNECTION_LIMIT" for a ban length above 0, "" for neither.
std::string background_disable_reason(const pyjson::Json& ban_duration_minutes);

// disable_user_outcome for a task started while the row held `ban_duration_minutes`' reason
// (see above), under the user's edit lock and only while the row still holds that reason; with
// no reason, only while the row is still stored off with a reason of its own, which it keeps.
// A user found changed is left as it is (logged, `stored` false).
DisableOutcome disable_if_still_due(db::Database& db, httpclient::Client& node_session,
                                    const std::string& username,
                                    const pyjson::Json& ban_duration_minutes = nullptr);

// cut_disabled_user under the user's edit lock, only while its row still holds a disable end in
// the future: a user renewed or enabled since keeps its files and sessions.
void cut_if_still_off(db::Database& db, httpclient::Client& node_session,
                      const std::string& username);

}  // namespace tarvo::users
