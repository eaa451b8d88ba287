// Numbers read from text as int() and float() read them, and written as repr() writes a float.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <unicode/uchar.h>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/pytext_utf8.hpp"

namespace tarvo::pytext {

using detail::is_ascii_digit;

namespace {

// The text as CPython hands it to its number parsers: ASCII as it is, other whitespace ' ', a
// decimal digit of any script its ASCII digit, anything else '?'. Then only ASCII spaces, tabs
// and line ends around it are dropped (so "\x1c1" stays invalid although isspace() is true).
std::string ascii_number_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const auto& cp : detail::decode(text)) {
    if (cp.c < 0x7F) {
      out += static_cast<char>(cp.c);
    } else if (is_space(cp.c)) {
      out += ' ';
    } else if (int32_t d = u_charDigitValue(static_cast<UChar32>(cp.c)); d >= 0) {
      out += static_cast<char>('0' + d);
    } else {
      out += '?';
    }
  }
  constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
  auto first = out.find_first_not_of(kAsciiSpace);
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(kAsciiSpace) - first + 1);
}

// CPython's rule for underscores in float(): each one sits between two digits. Returns the text
// without them, or nullopt when one is misplaced.
std::optional<std::string> drop_underscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char prev = '\0';
  for (char ch : text) {
    if (ch == '_') {
      if (!is_ascii_digit(prev)) return std::nullopt;
    } else {
      if (prev == '_' && !is_ascii_digit(ch)) return std::nullopt;
      out += ch;
    }
    prev = ch;
  }
  if (prev == '_') return std::nullopt;
  return out;
}

bool equals_lower(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != word[i]) return false;
  }
  return true;
}

// An unsigned decimal float "digits[.digits][e[sign]digits]" (one digit at least before the
// exponent). from_chars reports values beyond the double range as out of range: those are
// infinite when the number is large and zero when it is tiny.
std::optional<double> parse_unsigned_float(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  long magnitude = 0;  // decimal exponent of the first significant digit
  bool seen_significant = false;
  size_t int_digits = 0;
  while (i < n && is_ascii_digit(text[i])) {
    if (seen_significant) {
      ++magnitude;
    } else if (text[i] != '0') {
      seen_significant = true;
    }
    ++int_digits;
    ++i;
  }
  size_t frac_digits = 0;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_ascii_digit(text[i])) {
      if (!seen_significant) {
        --magnitude;
        if (text[i] != '0') seen_significant = true;
      }
      ++frac_digits;
      ++i;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    size_t exp_digits = 0;
    while (i < n && is_ascii_digit(text[i])) {
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
      ++exp_digits;
      ++i;
    }
    if (exp_digits == 0) return std::nullopt;
    if (negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;
  double value = 0;
  auto res = std::from_chars(text.data(), text.data() + n, value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    return magnitude + exponent > 0 ? HUGE_VAL : 0.0;
  }
  if (res.ec != std::errc() || res.ptr != text.data() + n) return std::nullopt;
  return value;
}

}  // namespace

size_t float_repr_chars(double value, char* out) {
  char* at = out;
  auto put = [&](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  if (std::isnan(value)) {
    put("nan");
    return 3;
  }
  if (std::isinf(value)) {
    put(value < 0 ? "-inf" : "inf");
    return static_cast<size_t>(at - out);
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.5e-05", "1e+16".
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[24];
  size_t count = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  ++p;  // 'e'
  if (p < end && *p == '+') ++p;
  int exp10 = 0;
  std::from_chars(p, end, exp10);

  if (negative) *at++ = '-';
  if (exp10 < -4 || exp10 >= 16) {
    *at++ = digits[0];
    if (count > 1) {
      *at++ = '.';
      put({digits + 1, count - 1});
    }
    put(exp10 < 0 ? "e-" : "e+");
    const int a = std::abs(exp10);
    if (a < 10) *at++ = '0';
    at = std::to_chars(at, at + 8, a).ptr;
  } else if (exp10 < 0) {
    put("0.");
    const auto zeros = static_cast<size_t>(-exp10 - 1);
    std::memset(at, '0', zeros);
    at += zeros;
    put({digits, count});
  } else if (const auto int_len = static_cast<size_t>(exp10) + 1; count <= int_len) {
    put({digits, count});
    std::memset(at, '0', int_len - count);
    at += int_len - count;
    put(".0");
  } else {
    put({digits, int_len});
    *at++ = '.';
    put({digits + int_len, count - int_len});
  }
  return static_cast<size_t>(at - out);
}

std::string float_repr(double value) {
  char text[kFloatReprMax];
  return std::string(text, float_repr_chars(value, text));
}

std::string number_text(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15) {
    return std::to_string(static_cast<int64_t>(value));
  }
  return float_repr(value);
}

std::optional<int64_t> to_int(std::string_view text) {
  // Plain ASCII digits (a port, an id), as the full reading below takes them.
  if (!text.empty() && text.size() <= 18 &&
      std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_digit(c); })) {
    int64_t value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
  }
  std::string s = ascii_number_text(text);
  size_t i = 0;
  std::string digits;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') digits += '-';
    ++i;
  }
  char prev = '\0';
  size_t count = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!is_ascii_digit(prev)) return std::nullopt;  // leading or doubled
    } else if (is_ascii_digit(s[i])) {
      digits += s[i];
      ++count;
    } else {
      return std::nullopt;
    }
    prev = s[i];
  }
  if (count == 0 || prev == '_') return std::nullopt;
  int64_t value = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (res.ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<double> to_float(std::string_view text) {
  auto cleaned = drop_underscores(ascii_number_text(text));
  if (!cleaned || cleaned->empty()) return std::nullopt;
  std::string_view s = *cleaned;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::optional<double> value;
  if (equals_lower(s, "inf") || equals_lower(s, "infinity")) {
    value = HUGE_VAL;
  } else if (equals_lower(s, "nan")) {
    value = std::nan("");
  } else {
    value = parse_unsigned_float(s);
  }
  if (value && negative) *value = -*value;
  return value;
}

std::optional<int64_t> int_of(const pyjson::Json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(std::trunc(d));
    return std::nullopt;
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) return to_int(value.get<std::string>());
  return std::nullopt;
}

}  // namespace tarvo::pytext
