#pragma once
// Ending every live session of one user on the main server, protocol by protocol: each OpenVPN
// console of the main server ("kill <name>"), Cisco through occtl, L2TP by killing the user's
// PPP daemons, and the user's peer on the running wg1 interface. Nothing stored changes (no row,
// no credential or configuration file); the extra WireGuard instances and sing-box are not
// touched.
#include <string>
#include <vector>

#include "core/model/users.hpp"
#include "db/database.hpp"

namespace tarvo::users {

inline constexpr double DISCONNECT_COMMAND_TIMEOUT = 5;

// True when at least one step reported success: a console answered "SUCCESS", occtl exited 0,
// an L2TP daemon was killed, or `wg set wg1 peer <key> remove` exited 0. Every step runs
// whatever the others did; nothing is logged and nothing is thrown.
bool disconnect_user(db::Database& db, const std::string& username);

// Before the rows of `rows` are deleted: their WireGuard peers on the main server (wg1 and the
// extra interfaces they are given) leave the running interfaces, each counted to its last byte
// (protocols/wireguard/peer_ends.hpp), and one traffic reading counts that, with what their other
// sessions moved so far, into the rows while they are there (nodes/session_end.hpp; `what` names
// the step for the log). The peers stores and files stay for the clean-up after the deletion.
// Never throws.
void count_before_deletion(const std::vector<core::User>& rows, const std::string& what);

}  // namespace tarvo::users
