#pragma once
// The main admin's database endpoints: the move to PostgreSQL with its status, the clean-up of
// references to deleted nodes and tunnel profiles, and the tunnel-profile column repair. All are
// behind main_admin_required at fixed paths, outside the custom admin path.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST /api/v1/system/migrate_db: 200 {success, message} ("Migration started in background.",
// "Migration is already in progress." or "The panel already runs on PostgreSQL.").
http::Response trigger_db_migration(http::Request& request);
// GET /api/v1/system/migrate_status: 200 with the progress record.
http::Response get_db_migration_status(http::Request& request);

// GET or POST /api/v1/system/cleanup_db: the mode is the query's `mode` ("dry_run" when absent),
// replaced by the `mode` of a JSON body. Only a POST (which the CSRF check has passed) with mode
// "commit" changes the database; everything else simulates. 200 {success, mode ("Simulation" or
// "Real Execution"), logs, garbage_count}.
http::Response api_cleanup_db(http::Request& request, db::Database& db);

// GET /fix_db_now: the column repair's text, as an HTML text reply.
http::Response fix_db_now(http::Request& request, db::Database& db);

}  // namespace tarvo::web
