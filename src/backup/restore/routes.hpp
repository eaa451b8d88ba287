#pragma once
// The restore's progress as the backup page polls it; for the main admin only (the route table
// puts main_admin_required before it).
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::backup {

// GET /api/v1/tools/restore_status: RESTORE_STATUS's six fields, with "needed_bytes" after a run
// that a full disk ended (when the room it takes is known) and "interrupted" after a start that
// found a restore the panel's end had cut (run_record.hpp).
http::Response restore_status_view(http::Request& request);

}  // namespace tarvo::backup
