#pragma once
// Taking extra OpenVPN instances off servers: one assignment (the instance row goes with its
// last assignment), or a whole instance from every server it is assigned to. The servers are
// worked on first, one after another, and their results are not consulted; the rows change in
// one transaction afterwards. Replies are {success, message}.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// DELETE /api/v1/ports/assignment (behind main_admin_required), body {port_id,
// server_identifier}: a missing instance and unexpected errors answer 200 with success false.
http::Response delete_port_assignment(http::Request& request, db::Database& db);
// DELETE /api/v1/public/ports/assignment (behind api_key_required): main-admin keys only; a
// missing instance answers 404, unexpected errors 500.
http::Response delete_port_assignment_api(http::Request& request, db::Database& db);
// DELETE /api/v1/ports/<int:port_id> (behind main_admin_required); 0 is refused with 403.
http::Response delete_port_protocol(http::Request& request, db::Database& db);

}  // namespace tarvo::web
