#pragma once
// The ports of the panel's own web listeners: whether a port is free for a sub-admin's own panel
// or subscription port, and the firewall redirect that carries such a port to the main panel's
// port. Sub-admin creation, edit and deletion (and the sub-admin forms of the panel) use both;
// the panel's web settings check their ports the same way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::web {

// The main panel's own port: the environment's PANEL_PORT when set (not empty), else the panel
// unit's (core::effective_panel_port). Throws std::invalid_argument when PANEL_PORT is not a
// whole number, and what effective_panel_port throws when the unit gives none.
int64_t main_panel_port();

// Python's int() of a port value: a number cut to its whole part, a boolean 0 or 1, text holding
// a whole number. Throws std::invalid_argument (with int()'s reason) for anything else.
int64_t port_number(const pyjson::Json& port);

// (true, nothing) when `port` (a number or numeric text) may be taken; else false and why, in
// this order: "Validation error: Port must be between 1 and 65535.", "Port <p> is reserved
// system port." (22, 53, 1194, a router reserved port, a relay tunnel's bridge port), "This port is
// currently used as Main Panel Port.", "This port is currently used as Main Subscription Port."
// (the settings' subscription_port), "Port <p> is already taken by sub-admin '<name>' (Panel)." and
// "... (Sub)." for another sub-admin than `ignore_sub_admin_id`. A value that is no number, a main
// panel port that cannot be read and a database error give "Validation error: <why>". Never throws.
std::pair<bool, std::optional<std::string>> is_port_available(
    db::Database& db, const pyjson::Json& port, std::optional<int64_t> ignore_sub_admin_id = {});

// Clears every firewall rule of `source_port` (aggressive_clear_port_rules: nothing for the
// router's reserved ports and relay bridge ports), then for the action "add" and two different
// ports redirects TCP to the source port onto `target_port` (nat PREROUTING, nat OUTPUT on lo)
// and accepts it at the head of INPUT, and saves the rules (netfilter-persistent save, its
// outcome not looked at). Any other action only clears. A source port that is empty or not all
// digits does nothing. A failing command ends the steps with the console line "Error managing
// single iptables rule: <why>"; nothing is thrown.
void manage_single_port_forward(db::Database& db, std::string_view action,
                                const std::string& source_port, const std::string& target_port);

// The time limit of installing the packages that save firewall rules, in seconds.
inline constexpr double PACKAGE_INSTALL_TIMEOUT = 900;

// The subscription port's redirect: the rule-saving packages installed (apt-get, its outcome
// not looked at), the port cleared, then unless it is empty or the panel port the three rules
// of manage_single_port_forward and "ufw allow <port>/tcp" (its outcome not looked at), then
// the rules saved. `new_sub_port` is decimal text or empty. A failing rule or a save that
// cannot run ends the steps with the console line "Error managing iptables: <why>" and false.
bool manage_subscription_port_forwarding(db::Database& db, const std::string& new_sub_port,
                                         int64_t panel_port);

// A new sub-admin's own ports carried to the panel's port (core::effective_panel_port, looked
// up also when neither port is set): the subscription port, then the panel port, each by
// manage_single_port_forward "add", then the router rebuilt once when either is set (its answer
// not looked at). A failure ends the remaining steps and is logged "API: Failed to set iptables
// for new sub-admin: <why>"; nothing is thrown.
void forward_new_sub_admin_ports(db::Database& db, std::optional<int64_t> sub_port,
                                 std::optional<int64_t> panel_port);
// A sub-admin's own subscription and panel ports, each nothing or a number (0 is no port either).
struct OwnPortMove {
  std::optional<int64_t> old_port, new_port;
};
// Moves the forwards of a sub-admin's own ports that changed onto the main panel's port
// (core::effective_panel_port, read every time, also when nothing changed): the old port's
// forward removed and the new one's added, the removals of both ports before the additions of
// both (an addition clears its own port first and a removal clears every rule of its port, so
// two ports that swap places both stay forwarded); then the router rebuilt once when either
// changed. Throws what the port read and the router rebuild throw; a failing firewall command
// is reported by manage_single_port_forward alone.
void move_sub_admin_port_forwards(db::Database& db, const OwnPortMove& subscription,
                                  const OwnPortMove& panel);

}  // namespace tarvo::web
