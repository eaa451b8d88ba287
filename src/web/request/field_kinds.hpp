#pragma once
// The kinds of field that the REST API's bodies carry, each read or checked in one place so every
// route takes the same values for the same kind: a value of another type is the client's error,
// refused with a FieldError naming the field (answered 400) before anything is stored. The panel's
// own forms, which post texts, do not go through these.
#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"

namespace tarvo::web {

// A text field that also takes a number by its digits: null is nothing, text as it is, a number
// as Python's str() writes it. Anything else (a boolean, a list, an object) is refused as
// "<field> must be text".
std::optional<std::string> text_or_number_field(const pyjson::Json& value, std::string_view field);

// A switch, read later by its truth ("1", "true", "yes", "on" in any case, true and 1 are on):
// a boolean, null, the number 0 or 1, or any text. Another number, a list or an object is
// refused as "<field> must be true or false".
void check_switch_field(const pyjson::Json& value, std::string_view field);

// A day "YYYY-MM-DD" (one- or two-digit month and day, a day that exists), white space around
// it allowed, or no day: null or blank text. Anything else, another text or a value that is no
// text, is refused as "<field> must be a day in the form YYYY-MM-DD, or empty".
void check_day_field(const pyjson::Json& value, std::string_view field);

// A list of node ids: a false value (null, false, 0, empty text or list) is the empty list; a
// node id, or a list of them, where a node id is a JSON whole number of 0 or more or a text of
// decimal digits (several joined by "," as the stored form writes them, white space around the
// whole allowed). Anything else is refused as "<field> must be a list of node ids".
void check_node_ids_field(const pyjson::Json& value, std::string_view field);

}  // namespace tarvo::web
