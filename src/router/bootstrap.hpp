#pragma once
// The router's one-shot bootstrap after a start: the sing-box executable brought up to date
// first (its update restarts the service itself, before any configuration relies on what a new
// build supports), then the router applied again (the first apply of the process lays the
// TPROXY rules anew and writes the domestic resolver), then the traffic totals and minute
// history read back beside what the running monitor has counted. Start-up runs it on a timer
// ROUTING_BOOTSTRAP_DELAY seconds after it was scheduled, together with the fetch of missing
// rule-set files.
#include "db/database.hpp"

namespace tarvo::router {

inline constexpr double ROUTING_BOOTSTRAP_DELAY = 30;  // seconds after scheduling

// At start: when the sing-box executable is not installed (singbox_binary_installed), one INFO
// line says so and names what is skipped until it is; nothing otherwise.
void routing_tell_singbox_setup();

// One run. Never throws. A failed step is logged at warning level and the next one runs:
// "Routing bootstrap: sing-box binary update check failed: <error>" (an error escaping the
// update), "Routing bootstrap: TPROXY re-apply failed: <message>" (the apply answered not ok),
// "Routing bootstrap: traffic state restore failed: <error>" (the totals load, which skips the
// minute history, or the history load). An error thrown by the apply ends the run, logged at
// error level with "Routing bootstrap async failed: <error>". Without the sing-box executable
// (singbox_binary_installed) neither the update nor the apply runs: nothing is updated, laid
// again or told.
void routing_bootstrap_async(db::Database& db);

}  // namespace tarvo::router
