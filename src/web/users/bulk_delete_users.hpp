#pragma once
// The bulk delete of the user-list pages: every user of the caller's scope that is disabled, or
// that has expired or used up its data, deleted in one request. The main admin's scope is the
// users of no sub-admin, a sub-admin's its own users. The request removes the rows with their
// tickets, ticket replies and devices in one commit, then starts the clean-up of what they own
// on the servers (users/bulk_delete_task) and answers without waiting for it. No audit line is
// written. Answers JSON {"success", "message"}.
#include <cstddef>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// Ids in one IN list of the deletes; more users take more statements in the same commit.
inline constexpr std::size_t BULK_DELETE_IDS_PER_STATEMENT = 5000;

// The view of the bulk_delete_users rule (POST, behind login_required and the CSRF hook). A
// body that is not JSON is refused by request.json() (415 or 400); one that is no JSON object
// throws (the web layer's 500), nothing changed.
http::Response bulk_delete_users(http::Request& request, db::Database& db,
                                 httpclient::Client& node_session);

}  // namespace tarvo::web
