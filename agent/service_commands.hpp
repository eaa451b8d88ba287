#pragma once
// The panel's commands on the node's systemd units. The unit name must be 1 to 256 characters of
// [A-Za-z0-9@._:-] and must not begin with "-"; any other name fails the command before anything
// runs ({"success": false, "message": "Invalid unit name"}). Both run an argv list through proc
// with a time limit below the panel's 30 s.
//
//   {"command": "service_control", "unit": <text>, "action": "start" | "stop" | "restart"}
//       `systemctl <action> <unit>`; the reply's "details" holds what the command wrote.
//   {"command": "service_logs", "unit": <text>, "lines": <integer>}
//       `journalctl -u <unit> -n <lines> --no-pager`, lines bounded to 10..500; the reply's
//       "output" holds the lines, also after a failure.
#include <string>
#include <string_view>

#include "agent/commands.hpp"
#include "base/proc.hpp"

namespace tarvo::agent {

inline constexpr double SERVICE_CONTROL_TIMEOUT = 25;
inline constexpr double SERVICE_LOGS_TIMEOUT = 20;
inline constexpr int SERVICE_LOG_MIN_LINES = 10;
inline constexpr int SERVICE_LOG_MAX_LINES = 500;

// Why a command did not end well: its error, else its trimmed standard error, else its trimmed
// standard output, else "exit status N" ("" for a command that succeeded silently).
std::string failure_reason(const proc::Result& result);

// `systemctl restart <unit>` within the limit; fails the command ("systemctl restart <unit>
// failed: <reason>") otherwise.
void restart_unit_or_fail(const std::string& unit, double timeout);

// Whether a unit name may reach systemctl or journalctl.
bool service_unit_ok(std::string_view unit);

// Registers the two commands above.
void add_service_commands(CommandRegistry& registry);

}  // namespace tarvo::agent
