#pragma once
// Reading the members of a JSON request body as the panel's small JSON views do: the body must
// be an object, a missing member takes its default, a member that must be text fails when it
// is not. Those failures are the client's (FieldError, answered 400 naming the field).
#include <string>

#include "base/pyjson.hpp"
#include "http/request.hpp"

namespace tarvo::web {

// The REST API's refusal of a body it cannot read (400).
inline constexpr const char* BODY_NOT_JSON_MESSAGE = "Request body must be JSON";

// For a JSON route that answers a body it cannot read with a refusal of its own: the parsed
// body, or nullptr when the body is declared JSON but does not parse. A body that is not
// declared JSON is still refused by the HTTP layer (415).
const pyjson::Json* readable_json_body(const http::Request& request);
// The body as an object for the routes that read a missing member as its default: the object,
// an empty object for a body declared JSON that does not parse, a FieldError for JSON that is no
// object (415 as above).
const pyjson::Json& json_object_body_or_empty(http::Request& request);

// The body by the HTTP layer's strict JSON read (its refusal is thrown as it is); a body that
// is JSON but no object throws a FieldError.
const pyjson::Json& json_object_body(http::Request& request);
// The same with the read's refusal thrown as a std::runtime_error carrying its text, for views
// that answer every failure themselves.
const pyjson::Json& json_object_body_caught(http::Request& request);
// The member, or `fallback` when it is absent.
pyjson::Json member_or(const pyjson::Json& body, const char* key, pyjson::Json fallback);
// A text member (absent: `fallback`) without its surrounding white space; any other kind throws
// a FieldError ("<key> must be text").
std::string trimmed_text_member(const pyjson::Json& body, const char* key, const char* fallback);

}  // namespace tarvo::web
