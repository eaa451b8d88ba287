#pragma once
// Readings of the JSON bodies that create and edit a sub-admin over the REST API and of the
// panel's forms for the same columns: the name and the amounts are read by one reading each,
// whoever sends them. Each reading that fails throws std::invalid_argument with the reason; the
// *_field forms throw a FieldError naming the field instead (answered 400 by the API), as a
// client's wrongly typed value is its own error.
#include <cstddef>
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

// An expiry date "%Y-%m-%d" (one- or two-digit month and day) as that day at 00:00.
timeutil::DateTime expiry_day_value(const pyjson::Json& value);

// The longest name the username column keeps, in characters.
inline constexpr std::size_t SUB_ADMIN_NAME_LENGTH = 80;

// A sub-admin's name as typed or sent: the text with blanks around it trimmed; nothing when
// nothing remains. Throws std::invalid_argument "username is longer than 80 characters." for a
// name the column cannot hold.
std::optional<std::string> sub_admin_name_value(std::string_view text);

// The amounts, read alike by the API and the panel's forms. Nothing given (null or empty text)
// is 0; a finite JSON number, or text that spells one (blanks around it, a sign, a fraction, an
// exponent, digits of any script), is that number. Anything else (NaN, an infinity, a number
// beyond the double range, a boolean, a list) throws a FieldError: "wallet_balance must be a
// number"; for a price, also one below 0: "price_per_gb must be a number of 0 or more", since a
// negative price would pay the wallet for the traffic it charges.
double price_per_gb_field(const pyjson::Json& value);
double wallet_balance_field(const pyjson::Json& value);

// The traffic quota as users::parse_decimal_limit() reads it (nothing for none), and at most what
// the column keeps (NUMERIC(14, 2): 999999999999.99). Throws std::invalid_argument with the
// reader's "Value ..." messages and "Value must be at most 999999999999.99.".
std::optional<double> quota_value(const pyjson::Json& value);

// A boolean column's value: a boolean, or a number equal to 0 or 1. Anything else throws.
bool column_flag(const pyjson::Json& value);

// The salted password hash of a password that must be text.
std::string password_hash_of(const pyjson::Json& password);

// The API's readings of its fields, refusing as "<field> must be ...":
// users_limit_value, and not below 0: "max_users_limit must be a whole number of users from 0
// to 2147483647".
std::optional<int> users_limit_field(const pyjson::Json& value);
// sub_admin_name_value() of text: "username must be text" for another value, "username must be
// a name of 1 to 80 characters" for a blank or longer one.
std::string sub_admin_name_field(const pyjson::Json& value);
// quota_value(), its refusals naming total_usage_quota_gb in place of "Value".
std::optional<double> quota_field(const pyjson::Json& value);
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
