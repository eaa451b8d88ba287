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
// bytes_sent, connected_at (a local date and time with or without seconds, from "Connected at",
// "_Connected at" or "Connect time", else now), session_id (occtl's ID) and source "local". A
// failed run is logged as the warning "Could not read occtl users -> <error>"; never throws.
std::vector<pyjson::Json> get_local_cisco_sessions();

// The session records of a decoded `occtl -j show users` list, as above; nothing for a value
// that is not a list. Never throws.
std::vector<pyjson::Json> cisco_sessions_of(const pyjson::Json& users);

// Tests: forgets the held list.
void reset_cisco_sessions_cache();

}  // namespace tarvo::l2tp_cisco
