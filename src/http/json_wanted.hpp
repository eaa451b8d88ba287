#pragma once
// Which requests are answered in JSON when they fail: those of a rule that answers JSON
// (Rule::answers_json), whatever they ask for; those of the REST API and of the page scripts'
// JSON routes (a path with "/api/", also under an admin path); and those that send JSON or ask
// for it (XMLHttpRequest, or an Accept naming application/json).
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::http {

bool wants_json(const Request& request);

// The same without the rule's kind: the REST API's paths, and requests that send or ask for JSON.
// An error of the application itself (a 500) is answered in JSON for these only.
bool client_wants_json(const Request& request);

// Whether the server's own error answer of `status` is JSON: always under the REST API, and on a
// rule that answers JSON for the refusals a script must read whatever it asked for (a too large
// body, an outage, a full disk).
bool refusal_in_json(const Request& request, int status);

// A path (or request target) of the REST API or of the page scripts' JSON routes: every answer
// there is JSON, the server's own refusals and the error answers included.
bool api_path(std::string_view path);

// The JSON form of an error answer, as the API's clients read it: `success` false and the
// status's reason as the message.
Response json_error(int status);

}  // namespace tarvo::http
