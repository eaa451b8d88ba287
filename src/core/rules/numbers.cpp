/*
 * Checks numbers against fixed or given bounds and reads decimal amounts from JSON values. The
 * range rules return nothing on success or a message that quotes the value. decimal_limit() works
 * the other way: it returns the number, or nothing for "no limit", and throws on bad input;
 * decimal_amount() turns that exception back into a refusal. The two patterns are built on first
 * use and then shared by all calls.
 */
#include "core/rules/numbers.hpp"

#include <stdexcept>

#include "base/pytext.hpp"
#include "base/regex.hpp"

namespace tarvo::rules {
namespace {

// \d is any decimal digit of any script (UCP), the point ASCII only.
const regex::Regex& decimal_limit_re() {
  // Used with fullmatch(), so a digit is needed before the point and after it: "0.5" passes, ".5"
  // and "5." do not.
  static const regex::Regex re(R"(\d+(\.\d{1,2})?)");
  return re;
}
const regex::Regex& too_many_decimals_re() {
  static const regex::Regex re(R"(\d+\.\d{3,})");
  return re;
}

}  // namespace

Refusal port(std::string_view field, int64_t value) {
  if (value >= PORT_MIN && value <= PORT_MAX) return std::nullopt;
  return std::string(field) + " must be a port from 1 to 65535 (" + std::to_string(value) + ")";
}

Refusal port_or_default(std::string_view field, int64_t value) {
  if (value == 0) return std::nullopt;
  if (value >= PORT_MIN && value <= PORT_MAX) return std::nullopt;
  return std::string(field) + " must be a port from 1 to 65535, or 0 for the default (" +
         std::to_string(value) + ")";
}

Refusal port_digits(std::string_view field, std::string_view text) {
  // At most five digits keeps std::stoll in range. "65536" gets through to port() and fails there;
  // "00080" passes as 80. port()'s own words are dropped for the message below, which quotes the
  // text as given.
  if (!text.empty() && text.size() <= 5 && pytext::is_ascii_digits(text)) {
    if (port(field, std::stoll(std::string(text))) == std::nullopt) return std::nullopt;
  }
  return std::string(field) + " must be a port from 1 to 65535 in digits (" + shown(text) + ")";
}

Refusal at_least(std::string_view field, int64_t value, int64_t least) {
  if (value >= least) return std::nullopt;
  return std::string(field) + " must not be below " + std::to_string(least) + " (" +
         std::to_string(value) + ")";
}

Refusal not_below_zero(std::string_view field, int64_t value) {
  return at_least(field, value, 0);
}

Refusal not_below_zero(std::string_view field, double value) {
  // NaN fails this comparison and is refused; negative zero passes.
  if (value >= 0) return std::nullopt;
  return std::string(field) + " must not be below 0 (" + pytext::float_repr(value) + ")";
}

Refusal within(std::string_view field, int64_t value, int64_t least, int64_t most) {
  if (value >= least && value <= most) return std::nullopt;
  return std::string(field) + " must be from " + std::to_string(least) + " to " +
         std::to_string(most) + " (" + std::to_string(value) + ")";
}

std::optional<double> decimal_limit(const pyjson::Json& value, std::optional<double> largest) {
  if (value.is_null()) return std::nullopt;
  // Numbers and texts share one path from here, so 10 and "10" are judged alike.
  std::string text = pytext::strip(pytext::str(value));
  if (text.empty()) return std::nullopt;
  if (!decimal_limit_re().fullmatch(text)) {
    // Reached only after the first pattern failed, to pick the message: "1.234" has too many
    // decimals, while "-1" or "abc" is no positive number.
    if (too_many_decimals_re().fullmatch(text)) {
      throw std::invalid_argument(TOO_MANY_DECIMALS_MESSAGE);
    }
    throw std::invalid_argument(NOT_POSITIVE_NUMBER_MESSAGE);
  }
  std::optional<double> number = pytext::to_float(text);
  if (!number) throw std::invalid_argument(NOT_POSITIVE_NUMBER_MESSAGE);
  if (largest && *number > *largest)
    throw std::invalid_argument("Value must be at most " + pytext::float_repr(*largest) + ".");
  // "0" and "0.00" are well formed but mean no limit, so they give nothing instead of an error.
  // Callers can't tell them from null or blank text.
  if (*number > 0) return number;
  return std::nullopt;
}

Refusal decimal_amount(double value) {
  try {
    // The returned number is ignored, since not throwing is what counts: 0 passes although
    // decimal_limit() gives nothing for it, and 1.234 is refused.
    decimal_limit(pyjson::Json(value));
  } catch (const std::invalid_argument& e) {
    std::string words = e.what();
    while (!words.empty() && words.back() == '.') words.pop_back();
    return words;
  }
  return std::nullopt;
}

}  // namespace tarvo::rules
