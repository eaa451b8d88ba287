#pragma once
// Readers of what operators type or send: decimal limits and amounts with two fixed messages
// for bad input, yes/no values, a user's data limit in bytes, and the days left to an expiry.
#include <cstdint>
#include <optional>
#include <string>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"

namespace tarvo::users {

inline constexpr const char* TOO_MANY_DECIMALS_MESSAGE =
    "Value cannot have more than 2 decimal places.";
inline constexpr const char* NOT_POSITIVE_NUMBER_MESSAGE =
    "Value must be a positive number (e.g. 10 or 0.5).";

// A data limit, traffic quota or amount: the value's text (as Python's str() writes it, so a
// float below 0.0001 or from 1e16 on has an exponent and is refused), trimmed, must be digits
// of any script with at most two decimals after an ASCII point. Nothing for null, blank text
// or a zero value; the positive number otherwise. Throws std::invalid_argument with
// TOO_MANY_DECIMALS_MESSAGE for a well-formed number with three or more decimals, with
// NOT_POSITIVE_NUMBER_MESSAGE for everything else that does not match. With `largest`, a number
// above it (one its column cannot keep) throws "Value must be at most <largest>.".
std::optional<double> parse_decimal_limit(const pyjson::Json& value_str,
                                          std::optional<double> largest = std::nullopt);
// The same, 0.0 in place of nothing.
double parse_decimal_amount(const pyjson::Json& value_str);

// A boolean as it is; anything else by its text, trimmed and lower-cased: "1", "true", "yes"
// or "on" (so null and the number 1.0 are false).
bool truthy_value(const pyjson::Json& value);

// The user's data limit in bytes (data_limit_unit trimmed and upper-cased: "MB" mebibytes,
// anything else gibibytes), truncated toward zero. Nothing for no user, a null, zero, negative
// or non-finite limit, and a byte count that does not fit 64 bits.
std::optional<int64_t> user_data_limit_bytes(const core::User* user);
// download + upload (null counting 0) at or over a non-zero user_data_limit_bytes.
bool user_is_data_limited_now(const core::User* user);

// Days from today (local) to an expiry date "%Y-%m-%d", the expiry day counting 1; 0 for a
// date before today, nothing, empty text or text of any other form.
int64_t calculate_inclusive_days_left(const std::optional<std::string>& expiry_date_str);

}  // namespace tarvo::users
