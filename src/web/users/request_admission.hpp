#pragma once
// Who may fetch one user's material outside the panel pages: a signed-in main admin, the user's
// own sub-admin, or a caller that brings the user's subscription token in ?token= (checked in
// constant time and limited per address as on the subscription page).
#include <string>

#include "db/database.hpp"
#include "http/request.hpp"

namespace tarvo::web {

enum class UserAdmission { refused, session, token };

// The session's own right to the user first; else the token the caller brings. A name no user
// has is refused.
UserAdmission admit_user_request(http::Request& request, db::Database& db,
                                 const std::string& secret_key, const std::string& username);

}  // namespace tarvo::web
