#pragma once
// The restore worker's steps as the running panel has them: its live database, its node
// session, the staging steps and the database merge.
#include "backup/restore_worker.hpp"
#include "base/httpclient.hpp"

namespace tarvo::backup {

// The database merge as the worker calls it.
using RestoreDatabaseMerge = decltype(RestoreWorkerSteps::merge_database);

// Every step of the worker on the live panel. `db` and `node_session` outlive the run.
RestoreWorkerSteps panel_restore_steps(db::Database& db, httpclient::Client& node_session,
                                       StagingSteps staging, RestoreDatabaseMerge merge_database);

}  // namespace tarvo::backup
