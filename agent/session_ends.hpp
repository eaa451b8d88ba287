#pragma once
// The sessions that ended on the node, as its daemons' disconnect hooks recorded them
// (core/session_ends.hpp): the status hands them to the panel as "ended_sessions", each a
// session's object with its record's "end_id", and they stay until the panel, once it has
// counted them, lets go of them:
//
//   {"command": "forget_session_ends", "ids": ["<end id>", ...]}
//       removes the records of those ids (names that are no record's id are passed over);
//       success with the number of ids taken.
#include <vector>

#include "agent/commands.hpp"
#include "base/pyjson.hpp"

namespace tarvo::agent {

// The node's ended sessions for the status; the hooks are put in place now and then first.
std::vector<pyjson::Json> node_ended_sessions();

void add_session_end_command(CommandRegistry& registry);

}  // namespace tarvo::agent
