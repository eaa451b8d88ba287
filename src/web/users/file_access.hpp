#pragma once
// Who may fetch one user's client files (profiles, bundles): a signed-in main admin, the
// sub-admin who owns the user (with an open account), or a caller that brings the user's
// subscription token as ?token=, checked in constant time and limited per address and name as on
// the subscription page. Each route answers everyone else with its own not-found reply.
#include <string>

#include "db/database.hpp"
#include "http/request.hpp"

namespace tarvo::web {

// False also for a name no user has (exactly, letter case counting).
bool may_fetch_user_files(http::Request& request, db::UnitOfWork& uow,
                          const std::string& secret_key, const std::string& username);

}  // namespace tarvo::web
