#pragma once
// Reading the members of a JSON request body as the panel's small JSON views do: the body must
// be an object, a missing member takes its default, a member that must be text fails when it
// is not.
#include <string>

#include "base/pyjson.hpp"
#include "http/request.hpp"

namespace tarvo::web {

// The body by the HTTP layer's strict JSON read (its refusal is thrown as it is); a body that
// is JSON but no object throws std::invalid_argument.
const pyjson::Json& json_object_body(http::Request& request);
// The same with the read's refusal thrown as a std::runtime_error carrying its text, for views
// that answer every failure themselves.
const pyjson::Json& json_object_body_caught(http::Request& request);
// The member, or `fallback` when it is absent.
pyjson::Json member_or(const pyjson::Json& body, const char* key, pyjson::Json fallback);
// A text member (absent: `fallback`) without its surrounding white space; any other kind throws
// std::invalid_argument.
std::string trimmed_text_member(const pyjson::Json& body, const char* key, const char* fallback);

}  // namespace tarvo::web
