#include "protocols/l2tp_cisco/active_l2tp_users.hpp"

#include "base/files.hpp"

namespace tarvo::l2tp_cisco {

std::optional<std::string> read_active_l2tp_users() {
  return files::read_locked(ACTIVE_L2TP_USERS_PATH, files::LockMode::shared, true);
}

}  // namespace tarvo::l2tp_cisco
