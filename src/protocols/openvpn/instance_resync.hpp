#pragma once
// The pass after a backup restore: every active extra OpenVPN instance re-created on the main
// server and on every online node, the node agents set up again, and the OpenVPN units
// restarted everywhere (a node's in one command, which reads its sessions' counters first).
// Servers, instances and commands are handled one after another.
#include <chrono>
#include <memory>
#include <string>

#include "base/exec.hpp"
#include "base/httpclient.hpp"
#include "db/database.hpp"

namespace tarvo::openvpn {

inline constexpr std::chrono::milliseconds RESTORE_RESYNC_DELAY{10000};
inline constexpr const char* NODE_LOG_DIR_COMMAND = "mkdir -p /var/log/openvpn";
// The time limit of a node's unit restarts, which run in one command, per unit restarted.
inline constexpr double NODE_RESTARTS_TIMEOUT_PER_UNIT = 30;

// The whole pass, on the caller's thread. Never throws: an error outside the steps that pass
// over their own ends the pass ("Global sync stopped: <error>"), without the finishing line.
void run_global_sync(db::Database& db, httpclient::Client& node_session);

// Starts the pass on a thread of its own and returns at once. `db` and `node_session` must
// outlive the pass.
void sync_all_servers(db::Database& db, httpclient::Client& node_session);

// The start-up's restore check: when `marker` (a system path) exists, prints "🚀 RESTORE
// DETECTED: Queueing full cluster resync...", deletes it and returns a one-shot timer that
// calls sync_all_servers after `delay`; nothing (and no timer) without the marker.
std::unique_ptr<exec::Timer> queue_restore_resync(
    db::Database& db, httpclient::Client& node_session, const std::string& marker,
    std::chrono::milliseconds delay = RESTORE_RESYNC_DELAY);

}  // namespace tarvo::openvpn
