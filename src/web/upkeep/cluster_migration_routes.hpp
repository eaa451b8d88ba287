#pragma once
// The cluster migration endpoints of the main admin, at fixed paths: POST
// /api/v1/tools/start_migration_v2 starts the run and GET /api/v1/tools/migration_status is the
// record the page polls. Both behind main_admin_required.
#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// 200 {"success": false, "message": "Migration is already running."} while a run holds the
// claim; else the run started and 200 "Migration started in background.".
http::Response start_migration_v2(http::Request& request, db::Database& db,
                                  httpclient::Client& agents);
// 200 with the six keys of the record.
http::Response get_migration_status(http::Request& request);

}  // namespace tarvo::web
