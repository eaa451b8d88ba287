#pragma once
// The answer of a request whose work failed because the database could not be reached (the
// server down, refusing connections, or the connection cut): 503 with "The database cannot be
// reached; try again in a minute.", in JSON ({"success": false, "message": ...}) for the API and
// the page scripts, as the error page for pages; never the driver's text.
#include <exception>
#include <optional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

http::Response outage_answer(const http::Request& request);

// The request pipeline's failure handler: outage_answer() for an outage of the database layer
// (db::is_outage), nothing for any other error.
std::optional<http::Response> answer_outage(http::Request& request, const std::exception& error);

}  // namespace tarvo::web
