#pragma once
// The sessions that ended since the last reading, as their daemons' disconnect hooks recorded
// them (core/session_ends.hpp): the main server's records read into the tick's records, and,
// once the tick that counted them has committed, the records let go of where they were kept
// (the main server's removed, each node's agent told which of its own were taken).
#include <vector>

#include "base/httpclient.hpp"
#include "users/traffic/node_fetch.hpp"
#include "users/traffic/session_record.hpp"

namespace tarvo::traffic {

// The main server's ended sessions as records (server id "main", source "local", `ended` set).
std::vector<SessionPtr> main_ended_sessions();

// The agent's command that lets go of the node's records of these ids.
inline constexpr const char* FORGET_SESSION_ENDS_COMMAND = "forget_session_ends";

// Lets go of the records of the ended sessions among `records`: the main server's are removed,
// each node's agent of `nodes` is sent the ids of its own. A node that cannot be told gives
// them again in its next status, which counts nothing twice. Never throws.
void let_go_of_counted_ends(const std::vector<SessionPtr>& records, const NodesMap& nodes,
                            httpclient::Client& client);

}  // namespace tarvo::traffic
