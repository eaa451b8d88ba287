#pragma once
// Per-user L2TP traffic of the main server from the kernel's interface counters: every
// interface named in the active-users file that /proc/net/dev lists is counted for its user.
#include <cstdint>
#include <map>
#include <string>

namespace tarvo::l2tp_cisco {

inline constexpr const char* PROC_NET_DEV_PATH = "/proc/net/dev";

struct L2tpUserStats {
  int64_t active = 0, rx = 0, tx = 0;
};

// User name to the number of its interfaces found and the sums of their receive and transmit
// byte counters (the server's own: rx is what it received from the user). Never throws: a failure
// is logged as "Local L2TP Stats Error: <error>" and the figures gathered so far are returned.
std::map<std::string, L2tpUserStats> get_local_l2tp_stats();

}  // namespace tarvo::l2tp_cisco
