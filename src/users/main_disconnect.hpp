#pragma once
// Ending every live session of one user on the main server, protocol by protocol: each OpenVPN
// console of the main server ("kill <name>"), Cisco through occtl, L2TP by killing the user's
// PPP daemons, and the user's peer on the running wg1 interface. Nothing stored changes (no row,
// no credential or configuration file); the extra WireGuard instances and sing-box are not
// touched.
#include <string>

#include "db/database.hpp"

namespace tarvo::users {

inline constexpr double DISCONNECT_COMMAND_TIMEOUT = 5;

// True when at least one step reported success: a console answered "SUCCESS", occtl exited 0,
// an L2TP daemon was killed, or `wg set wg1 peer <key> remove` exited 0. Every step runs
// whatever the others did; nothing is logged and nothing is thrown.
bool disconnect_user(db::Database& db, const std::string& username);

}  // namespace tarvo::users
