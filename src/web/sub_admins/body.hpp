#pragma once
// Readings of the JSON bodies that create and edit a sub-admin over the REST API (and of the
// panel's forms for the same columns). Each reading that fails throws std::invalid_argument
// with the reason; the *_field forms, which the API uses, throw a FieldError naming the field
// instead (answered 400), as a client's wrongly typed value is its own error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"
#include "base/timeutil.hpp"

namespace tarvo::web {

// The JSON text of a permission list: a false value or anything but a list gives "[]"; each
// element's text form (a number's digits) trimmed, the empty ones dropped and, with `drop_wg1`,
// those equal to "wg1"; order and repeats kept.
std::string cleaned_name_list_text(const pyjson::Json& value, bool drop_wg1);

// max_users_limit: null is no limit; a JSON integer, or text holding a whole decimal number
// (blanks around it and a sign allowed), that fits the column. Anything else throws.
std::optional<int> users_limit_value(const pyjson::Json& value);

// A price or balance: a false value is 0; a number as it is; text that spells a number.
double amount_value(const pyjson::Json& value);

// An expiry date "%Y-%m-%d" (one- or two-digit month and day) as that day at 00:00.
timeutil::DateTime expiry_day_value(const pyjson::Json& value);

// A boolean column's value: a boolean, or a number equal to 0 or 1. Anything else throws.
bool column_flag(const pyjson::Json& value);

// The salted password hash of a password that must be text.
std::string password_hash_of(const pyjson::Json& password);

// The API's readings of its fields, refusing as "<field> must be ...":
// users_limit_value, and not below 0: "max_users_limit must be a whole number of users from 0
// to 2147483647".
std::optional<int> users_limit_field(const pyjson::Json& value);
// amount_value: "<field> must be a number".
double amount_value_field(const pyjson::Json& value, std::string_view field);
// expiry_day_value: "expiry_date must be a day in the form YYYY-MM-DD".
timeutil::DateTime expiry_day_field(const pyjson::Json& value);
// A text column's value (text_or_number_field): null is nothing, text as it is, a number its
// digits; anything else "<field> must be text".
std::optional<std::string> column_text_field(const pyjson::Json& value, std::string_view field);
// column_flag: "<field> must be true or false".
bool column_flag_field(const pyjson::Json& value, std::string_view field);
// password_hash_of: "password must be text".
std::string password_hash_field(const pyjson::Json& password);

}  // namespace tarvo::web
