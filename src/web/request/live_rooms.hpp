#pragma once
// The live channel's notification rooms that signed-in admins join from the panel's pages.
#include "core/live_rooms.hpp"
#include "http/socketio.hpp"

namespace tarvo::web {

using core::ADMIN_NOTIFICATION_ROOM;
using core::sub_admin_room;

// join_admin_room: the main admin joins ADMIN_NOTIFICATION_ROOM, a sub-admin its own room.
// join_subadmin_room {"sub_admin_id": id}: a sub-admin joins its own room when the id is its own.
// Anyone else joins nothing and gets no answer.
void register_admin_room_handlers(http::socketio::Server& channel);

}  // namespace tarvo::web
