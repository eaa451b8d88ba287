#pragma once
// Ending, in one sweep, the live OpenVPN sessions of every user found connected: the names are
// gathered from the main server's main console (port 7505) and from the agents of the online
// nodes, then every console of the main server (7505 and each extra instance assigned to
// "main") gets one "kill <name>" per name over a single connection, and every online node one
// batch of agent "kill" commands holding every name. L2TP, Cisco, WireGuard and sing-box sessions
// of the main server are not touched. A user connected only through an extra instance of the
// main server is not found.
#include <optional>
#include <set>
#include <string>

#include "base/httpclient.hpp"
#include "db/database.hpp"

namespace tarvo::users {

// The sweep's nodes run this many at once.
inline constexpr std::size_t DISCONNECT_SWEEP_NODE_POOL = 10;
// Connect, read and write limit of one console conversation.
inline constexpr double DISCONNECT_SWEEP_CONSOLE_LIMIT = 1.0;

// Returns once every console was handled and every node request has ended. With `only_users`
// the names found outside it are left alone (a sub-admin's sweep ends only its own users'
// sessions). Nothing found: no console is opened and no node is called. No failure reaches the
// caller: each is logged at error level ("DB Error in disconnect_all_active_sessions_fast: <e>",
// "disconnect_all_active_sessions_fast: failed to read main server status: <e>", "...: failed
// to read status from node '<name>': <e>", "...: local kill via port <port> failed: <e>",
// "...: kill on node '<name>' failed: <e>") and the sweep goes on. A name holding a control
// character is not sent on a console (it stays in the node batch, whose agents check it).
void disconnect_all_active_sessions_fast(
    db::Database& db, httpclient::Client& node_session,
    const std::optional<std::set<std::string>>& only_users = std::nullopt);

}  // namespace tarvo::users
