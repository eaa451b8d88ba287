#pragma once
// Clearing the firewall rules of one destination port on the main server.
#include "db/database.hpp"

namespace tarvo::web {

// The time limit of each firewall command, in seconds.
inline constexpr double PORT_RULE_COMMAND_TIMEOUT = 30;
// Listings of one chain before it counts as not clearable.
inline constexpr int PORT_RULE_CLEAR_PASSES = 5;

// Removes every rule whose destination port is `port` from nat PREROUTING, nat OUTPUT and
// filter INPUT (each chain listed and cleared from the highest rule number down, up to 5
// times), the port's ufw allow rule when ufw is there, then saves the rules with
// netfilter-persistent. Does nothing for 0, for the router's reserved ports and for a relay
// tunnel's bridge port. Failures are logged; it never throws.
void aggressive_clear_port_rules(db::Database& db, int port);

}  // namespace tarvo::web
