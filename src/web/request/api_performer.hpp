#pragma once
// Who the audit lines of the REST API's user views name as the performer.
#include <string>

#include "db/database.hpp"
#include "http/request.hpp"

namespace tarvo::web {

// "API (Main Admin)" for a main-admin key, "API (Sub-Admin: <username>)" for a sub-admin's key
// whose sub-admin row exists, else "API".
std::string api_performer_name(db::UnitOfWork& uow, const http::Request& request);

}  // namespace tarvo::web
