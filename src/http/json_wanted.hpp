#pragma once
// Which requests are answered in JSON when they fail: those of the REST API and of the page
// scripts' JSON routes (a path with "/api/", also under an admin path), and those that send JSON
// or ask for it (XMLHttpRequest, or an Accept naming application/json).
#include "http/request.hpp"

namespace tarvo::http {

bool wants_json(const Request& request);

}  // namespace tarvo::http
