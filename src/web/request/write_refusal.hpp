#pragma once
// The answer of a request one of whose writes the database refused while a maintenance step moves
// the data (db/write_gate): 503 with the gate's sentence, in JSON ({"success": false, "message":
// ...}) for the API and the page scripts, as the error page for pages. It replaces whatever the
// view answered, also when the view caught the refusal and answered in its own way.
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// After-request, run before the other hooks (registered last): the refusal's answer when the
// request's handling met one under the calling thread's db::RefusalWatch.
void answer_refused_writes(http::Request& request, http::Response& response);

}  // namespace tarvo::web
