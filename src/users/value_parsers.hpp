#pragma once
// Readers of what operators type or send: decimal limits and amounts with two fixed messages
// for bad input, yes/no values, a user's data limit in bytes, and the days left to an expiry.
#include <cstdint>
#include <optional>
#include <string>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "core/rules/numbers.hpp"

namespace tarvo::users {

inline constexpr const char* TOO_MANY_DECIMALS_MESSAGE = rules::TOO_MANY_DECIMALS_MESSAGE;
inline constexpr const char* NOT_POSITIVE_NUMBER_MESSAGE = rules::NOT_POSITIVE_NUMBER_MESSAGE;

// A data limit, traffic quota or amount, by the one rule of those columns (rules::decimal_limit).
inline std::optional<double> parse_decimal_limit(const pyjson::Json& value_str,
                                                 std::optional<double> largest = std::nullopt) {
  return rules::decimal_limit(value_str, largest);
}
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
