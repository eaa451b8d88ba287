#pragma once
// What the JSON views of the server-side objects (WireGuard instances, sing-box inbounds)
// share: the role test of their API-key twins, and the readings of a request body (the object,
// a value, a text, server identifiers, text lengths).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {

// 403 "Permission denied" unless the API key admitted is the main admin's; nothing when it is.
std::optional<http::Response> refuse_unless_main_key(const http::Request& request);

// The JSON body as an object: a false value (null, false, 0, "", [] or {}) counts as {};
// nothing for any other value that is not an object and for a body declared JSON that does not
// parse (both answered with body_not_an_object()). A body not declared JSON is refused by
// request.json() (415).
std::optional<pyjson::Json> body_object(const http::Request& request);
// 400 "Request body must be a JSON object".
http::Response body_not_an_object();

// The value of `key`, null when absent.
const pyjson::Json& body_value(const pyjson::Json& body, const char* key);
// The text reading: a false value gives "", anything else its text form (str()), trimmed.
std::string body_text(const pyjson::Json& value);

// The accepted server identifiers of a list, in order, a repeated one kept once where it first
// comes: the elements' text forms, trimmed, that equal "main" or begin with "node_". Empty for
// anything that is not a list.
std::vector<std::string> accepted_server_ids(const pyjson::Json& list);

// A text's length in characters (code points; an ill-formed byte counts as one).
size_t text_length(std::string_view text);
// 400 "<key> is too long" when the text holds more than `limit` characters.
std::optional<http::Response> refuse_too_long(std::string_view key, std::string_view text,
                                              size_t limit);
// The same for any JSON value: a text by its characters, anything else by its JSON text.
std::optional<http::Response> refuse_too_long_value(std::string_view key, const pyjson::Json& value,
                                                    size_t limit);

}  // namespace tarvo::web
