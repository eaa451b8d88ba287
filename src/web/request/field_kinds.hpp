#pragma once
// The kinds of field that the REST API's bodies carry, each read or checked in one place so every
// write route of users, nodes and sub-admins takes the same values for the same kind: a value of
// another type or form is the client's error, refused with a FieldError naming the field
// (answered 400) before anything is stored. The panel's own forms, which post texts and are read
// more loosely, do not go through these.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::web {

// A text field that also takes a number by its digits: null is nothing, text as it is, a number
// as Python's str() writes it. Anything else (a boolean, a list, an object) is refused as
// "<field> must be text".
std::optional<std::string> text_or_number_field(const pyjson::Json& value, std::string_view field);

// A switch: a boolean, null (off), the number 0 or 1, or one of the switch words trimmed and in
// any case: "1", "true", "yes", "on" (on), "0", "false", "no", "off" and the empty text (off).
// Anything else ("x7", 2, a list, an object) is refused as "<field> must be true or false".
bool switch_field(const pyjson::Json& value, std::string_view field);
void check_switch_field(const pyjson::Json& value, std::string_view field);

// A whole number: a JSON integer, a number without a fraction, or text holding a whole decimal
// number (Python int(): blanks around it, a sign and digits of any script allowed). Nothing for
// a boolean, a fraction (1.5, "1.5"), other text, null, a list or an object.
std::optional<int64_t> whole_number_of(const pyjson::Json& value);
// whole_number_of(), refusing anything else as "<field> must be <must_be>".
int64_t count_field(const pyjson::Json& value, std::string_view field, std::string_view must_be);

// An integer column such as a port or an MTU: null and the empty text are nothing; a JSON
// number without a fraction from 0 to 2147483647, or a text of decimal digits (of any script)
// spelling one, is that number. Anything else (a sign, a fraction, blanks, a boolean, a list) is
// refused as
// "<field> must be a whole number from 0 to 2147483647, or empty".
std::optional<int> column_number_field(const pyjson::Json& value, std::string_view field);

// A port kept as text: what column_number_field() takes but null and the empty text, as its
// decimal digits ("1194"). Anything else is refused as "<field> must be a port number (a whole
// number from 0 to 2147483647)".
std::string port_text_field(const pyjson::Json& value, std::string_view field);

// A day "YYYY-MM-DD" (one- or two-digit month and day, a day that exists), white space around
// it allowed, or no day: null or blank text. Anything else, another text or a value that is no
// text, is refused as "<field> must be a day in the form YYYY-MM-DD, or empty".
void check_day_field(const pyjson::Json& value, std::string_view field);

// A list of node ids: a false value (null, false, 0, empty text or list) is the empty list; a
// node id, or a list of them, where a node id is a JSON whole number of 0 or more or a text of
// decimal digits (several joined by "," as the stored form writes them, white space around the
// whole allowed). Anything else ("all" included) is refused as "<field> must be a list of node
// ids". The ids come in their order, repeats kept.
std::vector<int64_t> node_ids_field(const pyjson::Json& value, std::string_view field);
void check_node_ids_field(const pyjson::Json& value, std::string_view field);
// Refuses the first id that names no node as "<field> must be a list of node ids: no node has
// the id <id>".
void refuse_unknown_nodes(db::UnitOfWork& uow, const std::vector<int64_t>& ids,
                          std::string_view field);

// A list of names (WireGuard instances, sing-box inbounds): null, or a list whose entries are
// texts or whole numbers (read by their digits). Anything else (a text, an object, a list
// holding a list, a boolean or a fraction) is refused as "<field> must be a list of names".
void check_name_list_field(const pyjson::Json& value, std::string_view field);

// A list of server keys: null is the empty list; a list of texts as given. Anything else (a
// text such as "all", an object, a list holding a number) is refused as "<field> must be a
// list of server keys".
pyjson::Json server_keys_field(const pyjson::Json& value, std::string_view field);

// A data limit or quota read as users::parse_decimal_limit() reads it; its refusals name the
// field in place of their "Value": "<field> cannot have more than 2 decimal places." and
// "<field> must be a positive number (e.g. 10 or 0.5).", and with `largest` "<field> must be at
// most <largest>.".
std::optional<double> decimal_limit_field(const pyjson::Json& value, std::string_view field,
                                          std::optional<double> largest = std::nullopt);

}  // namespace tarvo::web
