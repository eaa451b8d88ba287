#pragma once
// The L2TP active-users file: one "<user>:<iface>" line per live L2TP session, written by the
// L2TP service's connection hooks. The panel reads it and removes a disconnected user's lines;
// a symbolic link at its path is never followed.
#include <optional>
#include <string>

namespace tarvo::l2tp_cisco {

inline constexpr const char* ACTIVE_L2TP_USERS_PATH = "/dev/shm/active_l2tp_users";

// The file's bytes, read under a shared flock on the file; std::nullopt when it does not exist.
// Other failures (a symbolic link, no permission) throw std::system_error.
std::optional<std::string> read_active_l2tp_users();

}  // namespace tarvo::l2tp_cisco
