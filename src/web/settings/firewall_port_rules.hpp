#pragma once
// Clearing every firewall rule of one destination port on the main server, used when a port of
// the panel's web settings moves: the listed rules of nat PREROUTING, nat OUTPUT and filter
// INPUT, the ufw allow rule, then the saved rules.
#include <mutex>
#include <string_view>

#include "db/database.hpp"

namespace tarvo::web {

// The time limit of each firewall command.
inline constexpr double FIREWALL_COMMAND_TIMEOUT = 30;
// Passes of list-and-delete per chain.
inline constexpr int PORT_RULE_CLEAR_PASSES = 5;

// Held by every change of the port redirects (clearing included) for its whole run, so that
// two requests never interleave a chain's listing with the other's deletions. It is held across
// the firewall commands on purpose; each of them is bounded by FIREWALL_COMMAND_TIMEOUT.
std::recursive_mutex& firewall_change_mutex();

// A router reserved port or the bridge port of a relay tunnel: rules that clearing never
// touches (a failing lookup counts as no tunnel).
bool is_protected_port(db::Database& db, int64_t port);

// Does nothing for port 0, a router reserved port or a relay tunnel's bridge port; otherwise
// deletes, in up to 5 passes per chain, every rule whose listing shows "dpt:<port>", removes
// "ufw allow <port>/tcp" when ufw exists, and runs `netfilter-persistent save`. Failures are
// logged, never thrown.
void aggressive_clear_port_rules(db::Database& db, int port);
// The same for a port given as text: "" does nothing, and so does text that is not a decimal
// number (logged), so that nothing but a number reaches the commands.
void aggressive_clear_port_rules(db::Database& db, std::string_view port);

}  // namespace tarvo::web
