#pragma once
// The periodic reconcile of inbound user lists: for every active inbound, the complete list of
// users that may use it, made the list of every server that hosts it (the main server's file,
// and each online hosting node through "singbox_sync_inbound_users" where the delivery tracking
// knows no up-to-date list). Run every 10 minutes from the job table and after an inbound is
// activated or updated.
#include <string>

#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::singbox {

inline constexpr const char* SINGBOX_RECONCILE_JOB_ID = "reconcile_singbox_peers";
inline constexpr int SINGBOX_RECONCILE_INTERVAL_SECONDS = 600;
inline constexpr int SINGBOX_RECONCILE_JITTER_SECONDS = 100;

// {"command": "singbox_sync_inbound_users", "inbound_tag": <tag>, "users": <users>}
pyjson::Json singbox_sync_inbound_users_command(const std::string& inbound_tag,
                                                const pyjson::Json& users);

// One run. Never throws: failures are logged ("[Singbox-Reconcile] ..." per server, and
// "reconcile_singbox_peers failed: ..." for the whole run).
void reconcile_singbox_peers(db::Database& db, httpclient::Client& client);

}  // namespace tarvo::singbox
