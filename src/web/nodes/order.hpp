#pragma once
// The display order of the nodes, posted by the node page as the whole sequence of node ids.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// update_node_order (behind main_admin_required): JSON {"order": [ids...]}; each named node gets
// its index in the array as display_order, in one commit. An entry that is not a whole number
// is skipped with a warning, an id without a node silently; both still use up their index. A
// body that is not a JSON object, an order that is not an array, or a database error: 500 "An
// error occurred: <error>", nothing stored.
http::Response update_node_order(http::Request& request, db::Database& db);

}  // namespace tarvo::web
