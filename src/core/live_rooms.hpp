#pragma once
// The live channel's rooms of the panel's admins: the main admin's room and one room per
// sub-admin. Events that carry a user's credentials go only to these rooms, whose joins check
// the login session (web/request/live_rooms).
#include <cstdint>
#include <string>

namespace tarvo::core {

inline constexpr const char* ADMIN_NOTIFICATION_ROOM = "admin_global_notifications";

// "room_subadmin_<id>".
std::string sub_admin_room(int64_t sub_admin_id);

}  // namespace tarvo::core
