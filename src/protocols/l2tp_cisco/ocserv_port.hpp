#pragma once
// The listening port of the main server's ocserv: its tcp-port and udp-port lines, the two
// INPUT rules that let the port in, the saved rule set, and the restart that makes ocserv
// listen there.
#include <cstdint>

namespace tarvo::l2tp_cisco {

inline constexpr const char* OCSERV_CONF = "/etc/ocserv/ocserv.conf";
// The limit of each edit and firewall command, and of the restart, in seconds.
inline constexpr double OCSERV_PORT_COMMAND_TIMEOUT = 30;
inline constexpr double OCSERV_RESTART_TIMEOUT = 120;

// False, touching nothing, when ocserv.conf does not exist. Otherwise rewrites the lines that
// begin with exactly "tcp-port = " and "udp-port = " to the port (other forms and a missing line
// stay as they are), inserts an ACCEPT rule for TCP and one for UDP at the head of INPUT (again
// on every call; the rules of an earlier port stay), saves the firewall rules and restarts
// ocserv, then returns true. Exit statuses are not looked at; a restart that cannot be started
// and a command that overruns its limit throw std::runtime_error with the command's error,
// leaving done what was done.
bool apply_ocserv_port(int64_t port);

}  // namespace tarvo::l2tp_cisco
