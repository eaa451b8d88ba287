#pragma once
// The router page's forced apply: the router configuration rebuilt from the database, checked
// and saved, and sing-box reloaded even when nothing changed.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST api/routing/apply (behind main_admin_required), no fields. Status 200 with success true
// and "Routing configuration applied.", or success false and the apply's reason ("Apply
// failed." when it gave none). A failure while the configuration is built is thrown (500).
http::Response api_routing_apply(http::Request& request, db::Database& db);

}  // namespace tarvo::web
