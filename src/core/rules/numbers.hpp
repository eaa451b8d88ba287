#pragma once
// The rules of the panel's stored numbers: ports, counters and days that are never below zero,
// bounds of the forms, and the decimal amounts (data limits, quotas) the forms read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"
#include "core/rules/text.hpp"

namespace tarvo::rules {

inline constexpr int64_t PORT_MIN = 1;
inline constexpr int64_t PORT_MAX = 65535;

// A port from 1 to 65535: "<field> must be a port from 1 to 65535 (<value>)".
Refusal port(std::string_view field, int64_t value);
// The same, or 0 for "the settings' default port" (a node's Cisco and wg1 ports).
Refusal port_or_default(std::string_view field, int64_t value);
// A port kept as its decimal digits (a node's OpenVPN port): ASCII digits spelling a port.
Refusal port_digits(std::string_view field, std::string_view text);
// `value` from `least` on: "<field> must not be below <least> (<value>)".
Refusal at_least(std::string_view field, int64_t value, int64_t least);
Refusal not_below_zero(std::string_view field, int64_t value);
Refusal not_below_zero(std::string_view field, double value);
// `value` from `least` to `most`: "<field> must be from <least> to <most> (<value>)".
Refusal within(std::string_view field, int64_t value, int64_t least, int64_t most);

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
std::optional<double> decimal_limit(const pyjson::Json& value,
                                    std::optional<double> largest = std::nullopt);
// The same as a rule: decimal_limit's refusal without its full stop.
Refusal decimal_amount(double value);

}  // namespace tarvo::rules
