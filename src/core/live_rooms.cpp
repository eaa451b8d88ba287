#include "core/live_rooms.hpp"

namespace tarvo::core {

std::string sub_admin_room(int64_t sub_admin_id) {
  return "room_subadmin_" + std::to_string(sub_admin_id);
}

}  // namespace tarvo::core
