#pragma once
// The cluster migration: one run at a time on a thread of its own, started by the main admin,
// followed through the progress record MIGRATION_STATUS {running, progress, current_step, logs,
// completed, error}. A run updates the agent on every online node, gives every user the L2TP,
// Cisco and WireGuard protocols with their credentials, installs the missing services on the
// main server and rebuilds its credential files and wg1 peers, then migrates the online nodes one
// after the other over SSH.
#include "base/httpclient.hpp"
#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::cluster_migration {

inline constexpr const char* MIGRATION_START_LINE =
    "🚀 Starting Optimized Migration (Turbo Mode)...";
inline constexpr double MIGRATION_NODE_PAUSE = 1.0;

// The record as the status endpoint sends it.
pyjson::Json migration_status_json();

// Claims the run (false, nothing started, while one runs) and starts it on a thread of its own.
// `db` and `agents` must outlive the run.
bool start_cluster_migration(db::Database& db, httpclient::Client& agents);
// The run itself (_async_migrate_cluster_task_v2), on the calling thread. Never throws.
void run_cluster_migration(db::Database& db, httpclient::Client& agents);
// Runs started by start_cluster_migration that have not ended yet.
int cluster_migrations_in_flight();

// Tests: the initial record.
void reset_migration_status_for_tests();

}  // namespace tarvo::cluster_migration
