#pragma once
// The panel restarting itself through the service manager, from a thread of its own after a
// short wait on the process clock, so that the reply of the request that asked for it goes out
// first. Nothing waits for it.
#include <string>

namespace tarvo::core {

inline constexpr const char* PANEL_SERVICE = "tarvocore.service";
// The time limit of each systemctl command of a restart, in seconds.
inline constexpr double PANEL_RESTART_COMMAND_TIMEOUT = 60;

// The panel's general restart, exit statuses ignored and nothing logged: 1 s later `systemctl
// daemon-reload`, then `systemctl restart tarvocore.service`, one after the other.
void delayed_restart();

// The restart after a port change, whose unit was reloaded already: 4 s later `systemctl
// restart tarvocore.service` alone, its exit status ignored.
void delayed_restart_after_port_change();

// `systemctl restart tarvocore.service` now, waiting for it (at most the command time limit).
// True when it succeeds; a non-zero exit or the time limit prints "Error restarting panel
// service: <error>" and gives false. A command that cannot be started throws
// std::runtime_error with the reason.
bool restart_panel_service();

// The restart after a certificate change: 3 s later restart_panel_service(), its failure
// printed.
void restart_panel_service_later();

// The restart after the panel's domain certificates were all removed: 2 s later `systemctl
// restart tarvocore`, its exit status ignored.
void restart_to_http_later();

// A stop or restart of the panel asked for from its pages: 3 s later `systemctl <action>
// tarvocore.service`, its exit status ignored and nothing logged.
void delayed_panel_action(const std::string& action);

// Tests: waits until every restart started so far has run its commands.
void wait_for_panel_restarts();

}  // namespace tarvo::core
