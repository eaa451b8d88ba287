#pragma once
// Ending every L2TP or Cisco session of one user on the main server.
#include <string>

namespace tarvo::l2tp_cisco {

inline constexpr double L2TP_KILL_TIMEOUT = 5;
inline constexpr double CISCO_DISCONNECT_TIMEOUT = 5;

// Kills (signal 9) the pppd process of every live interface that the active-users file gives
// the user. Only interface names "ppp<digits>" and pids above 1 are taken from the files; other
// lines are skipped. True when at least one kill ran. Never throws: faults are logged.
bool kill_local_l2tp_session(const std::string& username);

// The kill above, then the user's lines ("<username>:..." from the line start) removed from the
// active-users file, whose outcome does not change the result.
bool disconnect_l2tp_user_local(const std::string& username);

// `occtl disconnect user <username>`: true once it ran, whatever its exit status; false (logged)
// when it could not be started or ran past its time limit.
bool disconnect_cisco_user(const std::string& username);

}  // namespace tarvo::l2tp_cisco
