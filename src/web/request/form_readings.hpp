#pragma once
// How the panel's HTML form posts are read: a single-valued field is its first value, a check
// box counts when its name is present, a repeated field gives every value in posted order, and a
// whole-number field is a number only when every character is a decimal digit of some script.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "http/request.hpp"

namespace tarvo::web {

// The field's first value, nothing when it was not posted.
std::optional<std::string> form_text(const http::Args& form, std::string_view name);
// form_text() as JSON, for the readings that the API shares: the text, or null.
pyjson::Json form_text_value(const http::Args& form, std::string_view name);

// The number of a non-empty field whose every character is a decimal digit (Persian and
// Arabic-Indic digits by their value, leading zeros allowed); nothing for an absent field and
// any other text (a blank, a sign, a point). A number beyond 64 bits reads as INT64_MAX, which
// no port range or column takes.
std::optional<int64_t> form_whole_number(const http::Args& form, std::string_view name);

// A day field "%Y-%m-%d" (one- or two-digit month and day, digits of any script, nothing before
// or after) as that day at 00:00; nothing for an absent or empty field. Throws
// std::invalid_argument "time data '<text>' does not match format '%Y-%m-%d'" for text of another
// form and "day is out of range for month" for a day its month lacks.
std::optional<timeutil::DateTime> form_day(const http::Args& form, std::string_view name);

// Every value of the field as JSON array text ("[]" for none): posted order, repeats kept,
// ", " between items, characters outside ASCII as \uXXXX.
std::string form_list_text(const http::Args& form, std::string_view name);

// Throws std::invalid_argument "<field> is longer than <limit> characters." when `value` holds
// more than `limit` characters (code points), so that both engines refuse what a column of that
// length cannot hold before anything is saved.
void check_text_length(std::string_view field, std::string_view value, std::size_t limit);

}  // namespace tarvo::web
