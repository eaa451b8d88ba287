#pragma once
// The main admin's repair routes of one node: the check-and-repair with its step log, and the
// removal of a node whose set-up failed. Both sit behind main_admin_required.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST /debug_and_fix_node/<int:node_id>: 404 {success: false, message: "Node not found"}; else
// 200 {success, log} (provision::debug_and_fix_node), success false when the node did not answer
// the ping or a step failed.
http::Response debug_and_fix_node(http::Request& request, db::Database& db);

// POST /cleanup_failed_node/<int:node_id>: starts the clean-up without looking the node up and
// answers 200 "Cleanup started in background." at once.
http::Response cleanup_failed_node_route(http::Request& request, db::Database& db);

}  // namespace tarvo::web
