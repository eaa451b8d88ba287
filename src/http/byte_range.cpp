/*
 * Parses a Range header into a half-open byte interval that lies within the representation. Syntax
 * is judged first and a header that fails it is ignored; only a well-formed range that selects no
 * byte sets the flag.
 */
#include "http/byte_range.hpp"

#include <limits>

namespace tarvo::http {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A byte position of decimal digits; one past 2^64 - 1 reads as 2^64 - 1, past every file's end.
std::optional<std::uint64_t> position(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap; once at the maximum, value stays there
    // whatever digits follow.
    value = value > (most - digit) / 10 ? most : value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t length,
                                     bool& unsatisfiable) {
  unsatisfiable = false;
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  // Several ranges: the whole representation, as a server may answer any Range.
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);
  ByteRange range{};
  // No first position means a suffix: "bytes=-500" of 2000 bytes gives 1500 to 2000, and a suffix
  // longer than the file gives all of it. "bytes=-" has no digits and is ignored.
  if (trimmed(first_text).empty()) {
    const std::optional<std::uint64_t> suffix = position(last_text);
    if (!suffix) return std::nullopt;
    range.start = *suffix >= length ? 0 : length - *suffix;
    range.end = length;
  } else {
    const std::optional<std::uint64_t> first = position(first_text);
    if (!first) return std::nullopt;
    range.start = *first;
    if (trimmed(last_text).empty()) {
      range.end = length;
    } else {
      const std::optional<std::uint64_t> last = position(last_text);
      if (!last || *last < *first) return std::nullopt;
      // Adding 1 makes the inclusive last position exclusive: "0-499" ends at 500. Clamping first
      // keeps the addition from overflowing at the largest position.
      range.end = *last >= length ? length : *last + 1;
    }
  }
  // Catches a start at or past the end, the suffix "-0" (start equals length), and every range of
  // an empty representation.
  if (range.start >= length || range.start >= range.end) {
    unsatisfiable = true;
    return std::nullopt;
  }
  return range;
}

}  // namespace tarvo::http
