#pragma once
// The users a node is owed (nodes/kept_changes), brought to it through its agent when it answers
// again: one request per user, in the list's order, with the user's whole state on the node
// (users/catch_up/user_state) built under the user's edit lock from the row as read there, so no
// change of the user made meanwhile is overtaken (the lock is held across that one request: a
// later change of the user must not reach the node before it). A user deleted has no row and no
// lock: its removal is sent, and should a user of that name exist once it is sent, the new user's
// state follows at once.
//
// A user leaves the list only once the agent answered 200 with a successful result for every
// command; a refusal keeps it there with the words of the refusing result (or of the answer), and
// a node that stops answering ends the run, leaving the rest where they are. Never SSH.
#include <cstddef>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "core/model/servers.hpp"
#include "db/database.hpp"
#include "nodes/kept_changes.hpp"

namespace tarvo::users {

struct KeptCatchUp {
  std::size_t reached = 0;                 // users that left the list in this run
  std::vector<nodes::KeptChange> waiting;  // the list after it
};

// One run for the node. Never throws: a failure is the word of the users it leaves waiting.
KeptCatchUp catch_up_kept_users(db::Database& db, httpclient::Client& client,
                                const core::Node& node);

// "alice, bob and 3 more" of the waiting users (at most `shown` named, each as the log shows it).
std::string waiting_names(const std::vector<nodes::KeptChange>& waiting, std::size_t shown = 10);

}  // namespace tarvo::users
