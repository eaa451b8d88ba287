#pragma once
// The L2TP sessions of the main server: one session record per ppp interface whose user can be
// named, by the active-users file, by what an earlier reading learnt of the interface's pppd
// process, or by that process's command line.
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::l2tp_cisco {

// Session records with username, server_id "main", protocol "L2TP_Local", ip "Remote",
// v_ip "10.10.x.x", interface, bytes_received, bytes_sent, connected_at (the pid file's
// modification time, else the reading time), session_id (the pppd pid, 0 when unknown) and
// source "local". Logs nothing and never throws: missing or broken files only change the result.
std::vector<pyjson::Json> get_local_l2tp_sessions();

// Tests: forgets every cached session.
void reset_l2tp_session_cache();

}  // namespace tarvo::l2tp_cisco
