#pragma once
// The Cisco (ocserv) sessions of the main server, from `occtl -j show users`. Every call runs
// occtl; the list of the last good run stands in for a failed run while it is at most
// CISCO_OCCTL_CACHE_MAX_AGE seconds old.
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::l2tp_cisco {

inline constexpr double CISCO_OCCTL_CACHE_MAX_AGE = 30;
inline constexpr double CISCO_OCCTL_TIMEOUT = 5;

// One session record per listed connection with a user name, in occtl's order: username,
// server_id "main", protocol "Cisco_Local", ip, v_ip ("VPN IP", else "IPv4"), bytes_received,
// bytes_sent, connected_at, session_id (occtl's ID), source "local" and listed_at (when the run
// that gave the list began: a held list stands in with its own time). connected_at is the
// start to the second: "raw_connected_at" where occtl gives it, else "Connected at" (a local
// date and time; to the minute, as ocserv 1.1 prints it, put to the second by the time since
// the start in "_Connected at", and kept so while the connection is listed), else
// "_Connected at" or "Connect time" as a date and time, else now. A failed run is logged as the
// warning "Could not read occtl users -> <error>"; never throws.
std::vector<pyjson::Json> get_local_cisco_sessions();

// The session records of a decoded `occtl -j show users` list read at `read_at` (epoch
// seconds), as above but without the kept starts; nothing for a value that is not a list.
// Never throws.
std::vector<pyjson::Json> cisco_sessions_of(const pyjson::Json& users, double read_at);

// Tests: forgets the held list.
void reset_cisco_sessions_cache();

}  // namespace tarvo::l2tp_cisco
