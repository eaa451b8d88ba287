#pragma once
// One user, one writer: a background change of a user's presence on the servers (a disable, an
// enable or a re-provisioning, their node parts) runs under the user's edit lock, from the row
// as read there, so an edit, renewal, reset or switch of the user either comes first and is
// seen, or waits until the change has written the user's files and told its nodes.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/model/users.hpp"
#include "db/database.hpp"

namespace tarvo::users {

// Runs `change` under the edit lock of the user named `username`, with its row as read there
// (on a connection given back before `change` runs; `change` opens its own units of work). The
// row id is read first on a connection given back before the lock is waited for, so no pooled
// connection is held while the lock is awaited. False, running nothing, when the user does not
// exist (before or once the lock is held). The lock is held across `change`'s node calls: a
// later change of the user must not reach the nodes before this one.
bool with_user_locked(db::Database& db, const std::string& username,
                      const std::function<void(const core::User& row)>& change);

// The same for several users at once: `change` runs under the edit locks of every named user
// that exists, with their rows as read there, by name (a name without a row, before or once the
// locks are held, is not in the map). The locks are taken in the order of the user ids, so two
// such calls never wait for each other in a circle (every other holder of an edit lock holds
// one alone), and they are held across `change`'s node calls for the same reason as above.
void with_users_locked(
    db::Database& db, const std::vector<std::string>& usernames,
    const std::function<void(const std::map<std::string, core::User>& rows)>& change);

}  // namespace tarvo::users
