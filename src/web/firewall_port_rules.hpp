#pragma once
// Clearing every firewall rule of one destination port on the main server, used when a port of
// the panel's web settings moves: the listed rules of nat PREROUTING, nat OUTPUT and filter
// INPUT, the ufw allow rule, then the saved rules.
#include <string_view>

#include "db/database.hpp"

namespace tarvo::web {

// The time limit of each firewall command.
inline constexpr double FIREWALL_COMMAND_TIMEOUT = 30;
// Passes of list-and-delete per chain.
inline constexpr int PORT_RULE_CLEAR_PASSES = 5;

// Does nothing for port 0, a router reserved port or a relay tunnel's bridge port; otherwise
// deletes, in up to 5 passes per chain, every rule whose listing shows "dpt:<port>", removes
// "ufw allow <port>/tcp" when ufw exists, and runs `netfilter-persistent save`. Failures are
// logged, never thrown.
void aggressive_clear_port_rules(db::Database& db, int port);
// The same for a port given as text: "" does nothing, and so does text that is not a decimal
// number (logged), so that nothing but a number reaches the commands.
void aggressive_clear_port_rules(db::Database& db, std::string_view port);

}  // namespace tarvo::web
