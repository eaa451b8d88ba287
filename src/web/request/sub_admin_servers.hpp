#pragma once
// The server permissions of the signed-in sub-admin, as the user rows show them.
#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "http/request.hpp"

namespace tarvo::web {

// The sub-admin's allowed_servers list as stored (its entries unchecked) when the session is a
// sub-admin's whose row holds a JSON list there; an empty list otherwise (main admin, no
// sub_admin_id, no row, an empty column, JSON that is not a list or does not parse). Database
// errors reach the caller.
pyjson::Json get_current_sub_admin_allowed_servers(http::Request& request, db::Database& db);
// The same, read through a unit of work the caller has open.
pyjson::Json get_current_sub_admin_allowed_servers(http::Request& request, db::UnitOfWork& uow);

}  // namespace tarvo::web
