#pragma once
// The live rooms of support tickets: staff pages and the ticket's own user join the room of one
// ticket (join_ticket_room, leave_ticket_room {"ticket_id"}, the user adding "username" and
// "token"), and a subscription page joins its user's notification room (join_user_room
// {"username", "token"}). A staff session decides alone (the main admin any ticket, a sub-admin
// its own); otherwise the ticket must be the user's and the token right, compared in constant
// time and counted by the token limiter, whose lock refuses without a check. A refused request
// is ignored.
#include <string>

#include "db/database.hpp"
#include "http/socketio.hpp"

namespace tarvo::web {

// The event a page in an opaque origin (a sandboxed subscription page) may send.
inline constexpr const char* OPAQUE_ORIGIN_EVENT = "join_user_room";

void register_ticket_room_handlers(http::socketio::Server& channel, db::Database& db,
                                   const std::string& secret_key);

}  // namespace tarvo::web
