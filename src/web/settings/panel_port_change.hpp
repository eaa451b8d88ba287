#pragma once
// Moving the panel to another port: the port in the panel's unit, the firewall redirects of the
// subscription ports that lead to it, and the restart that follows.
#include <optional>
#include <string>
#include <utility>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::web {

inline constexpr const char* PANEL_PORT_REFUSED_MESSAGE =
    "Port must be 443 or between 1024 and 65535";
// The time limit of systemctl daemon-reload, the redirect rules and the save, in seconds.
inline constexpr double PANEL_PORT_COMMAND_TIMEOUT = 60;

// The unit's text with every PANEL_PORT=<digits> naming `port`; a unit without one gets the
// word after --port of its ExecStart= lines changed instead. Nothing when it has neither.
std::optional<std::string> unit_with_panel_port(const std::string& unit, int port);

// `new_port` an integer or a text of digits. Without the unit file nothing is done:
// (false, core::PANEL_UNIT_MISSING_MESSAGE). A port other than 443 or 1024-65535 is refused at
// once (PANEL_PORT_REFUSED_MESSAGE). Otherwise the unit names the new port and is reloaded,
// every external port that leads to the panel (the subscription port of the settings, each
// sub-admin's subscription and panel port) gets its rules cleared and one nat PREROUTING
// REDIRECT to the new port, the rules are saved, and the panel restarts 4 s later in the
// background: (true, "Port updated to <port>. Panel is restarting..."). A port whose rule fails
// is logged and skipped. Any other failure, a unit naming no port among them (found before the
// firewall is touched), gives (false, "Error updating port: <error>") with the steps done so
// far left in place and no restart. Never throws.
std::pair<bool, std::string> update_panel_port(db::Database& db, const pyjson::Json& new_port);

}  // namespace tarvo::web
