#pragma once
// Lifts the open-file limits at every start: the per-user limits file and the panel's own unit.
#include "core/panel_unit.hpp"

namespace tarvo::maintenance {

inline constexpr const char* LIMITS_CONF_PATH = "/etc/security/limits.conf";
inline constexpr const char* PANEL_UNIT_PATH = core::PANEL_UNIT_FILE;

// Appends the 1048576 nofile block to limits.conf when it lacks it, and puts
// LimitNOFILE=1048576 into the unit's [Service] section; a changed unit is reloaded and the
// panel restarted `restart_delay` seconds later in the background (3 at start-up; tests pass
// less). Errors are printed; it never throws.
void auto_fix_linux_ulimit(double restart_delay = 3);

}  // namespace tarvo::maintenance
