#pragma once
// The nodes a change of users passes by: the senders of user changes serve the nodes that are
// online, so a node whose last check found it offline (or that is in the middle of a task) is not
// even asked. Such a node is owed the change all the same: the users are kept for it
// (nodes/kept_changes) and reach it when it answers again.
#include <string>
#include <vector>

#include "db/database.hpp"

namespace tarvo::nodes {

// Keeps each of the users, with each of the kinds, for every node with an agent address whose
// status is not "online" (and that is not being removed). Never throws: a database error is
// logged with the users' count.
void keep_for_absent_nodes(db::Database& db, const std::vector<std::string>& usernames,
                           const std::vector<std::string>& kinds);

}  // namespace tarvo::nodes
