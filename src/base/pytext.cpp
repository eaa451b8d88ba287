#include "base/pytext.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/pyjson.hpp"

namespace tarvo::pytext {
namespace {

// One decoded character and the bytes it came from.
struct CodePoint {
  char32_t c;
  size_t begin;
  size_t end;
};

std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> out;
  out.reserve(text.size());
  int64_t i = 0;
  const auto n = static_cast<int64_t>(text.size());
  while (i < n) {
    int64_t start = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(text.data(), i, n, c);
    out.push_back({static_cast<char32_t>(c), static_cast<size_t>(start), static_cast<size_t>(i)});
  }
  return out;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_ascii(std::string_view text) {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

// The text as CPython hands it to its number parsers: ASCII as it is, other whitespace ' ', a
// decimal digit of any script its ASCII digit, anything else '?'. Then only ASCII spaces, tabs
// and line ends around it are dropped (so "\x1c1" stays invalid although isspace() is true).
std::string ascii_number_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const auto& cp : decode(text)) {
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

bool is_ascii_digit(char ch) {
  return ch >= '0' && ch <= '9';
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

bool is_printable(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return c == ' ';
    default:
      return true;
  }
}

template <typename Keep>
std::string strip_where(std::string_view text, bool left, bool right, Keep stripped) {
  auto cps = decode(text);
  size_t first = 0;
  size_t last = cps.size();
  if (left)
    while (first < last && stripped(cps[first].c)) ++first;
  if (right)
    while (last > first && stripped(cps[last - 1].c)) --last;
  if (first == last) return {};
  return std::string(text.substr(cps[first].begin, cps[last - 1].end - cps[first].begin));
}

std::string strip_chars(std::string_view text, std::string_view chars, bool left, bool right) {
  std::vector<char32_t> set;
  for (const auto& cp : decode(chars)) set.push_back(cp.c);
  return strip_where(text, left, right, [&](char32_t c) {
    for (char32_t s : set)
      if (s == c) return true;
    return false;
  });
}

void append_hex(std::string& out, const char* prefix, uint32_t value, int width) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

std::string change_case(std::string_view text, bool to_upper) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& ch : out) {
      if (to_upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      if (!to_upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (to_upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

void append_repr(std::string& out, const pyjson::Json& value) {
  using V = pyjson::Json::value_t;
  switch (value.type()) {
    case V::null:
      out += "None";
      return;
    case V::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case V::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case V::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case V::number_float:
      out += float_repr(value.get<double>());
      return;
    case V::string:
      out += repr_str(value.get_ref<const std::string&>());
      return;
    case V::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out += ']';
      return;
    }
    case V::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += repr_str(key);
        out += ": ";
        append_repr(out, item);
      }
      out += '}';
      return;
    }
    case V::binary:
    case V::discarded:
      break;
  }
  throw std::invalid_argument("pytext: value has no Python form");
}

}  // namespace

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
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

  std::string out;
  out.reserve(32);
  if (negative) out += '-';
  if (exp10 < -4 || exp10 >= 16) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits + 1, count - 1);
    }
    out += exp10 < 0 ? "e-" : "e+";
    const int a = std::abs(exp10);
    if (a < 10) out += '0';
    char buf[8];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, a).ptr);
  } else if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out.append(digits, count);
  } else if (const auto int_len = static_cast<size_t>(exp10) + 1; count <= int_len) {
    out.append(digits, count);
    out.append(int_len - count, '0');
    out += ".0";
  } else {
    out.append(digits, int_len);
    out += '.';
    out.append(digits + int_len, count - int_len);
  }
  return out;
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

bool is_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  if (c > 0x10FFFF) return false;
  auto cp = static_cast<UChar32>(c);
  auto dir = u_charDirection(cp);
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR ||
         u_charType(cp) == U_SPACE_SEPARATOR;
}

bool isdigit(std::string_view text) {
  if (text.empty()) return false;
  for (const auto& cp : decode(text)) {
    auto type = u_getIntPropertyValue(static_cast<UChar32>(cp.c), UCHAR_NUMERIC_TYPE);
    if (type != U_NT_DECIMAL && type != U_NT_DIGIT) return false;
  }
  return true;
}

bool isdecimal(std::string_view text) {
  if (text.empty()) return false;
  for (const auto& cp : decode(text)) {
    if (u_getIntPropertyValue(static_cast<UChar32>(cp.c), UCHAR_NUMERIC_TYPE) != U_NT_DECIMAL)
      return false;
  }
  return true;
}

bool is_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    if (!is_ascii_digit(ch)) return false;
  }
  return true;
}

std::string decode_replace(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const auto& cp : decode(text)) {
    out += cp.c == 0xFFFD ? kReplacement : text.substr(cp.begin, cp.end - cp.begin);
  }
  return out;
}

std::string decode_ignore(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const auto& cp : decode(text)) {
    std::string_view bytes = text.substr(cp.begin, cp.end - cp.begin);
    if (cp.c != 0xFFFD || bytes == kReplacement) out += bytes;
  }
  return out;
}

bool is_utf8(std::string_view text) {
  return decode_ignore(text).size() == text.size();
}

std::string head(std::string_view text, size_t n) {
  int64_t i = 0;
  const auto size = static_cast<int64_t>(text.size());
  for (size_t count = 0; count < n && i < size; ++count) {
    UChar32 c;
    U8_NEXT_OR_FFFD(text.data(), i, size, c);
  }
  return std::string(text.substr(0, static_cast<size_t>(i)));
}

std::string strip(std::string_view text) {
  return strip_where(text, true, true, is_space);
}
std::string lstrip(std::string_view text) {
  return strip_where(text, true, false, is_space);
}
std::string rstrip(std::string_view text) {
  return strip_where(text, false, true, is_space);
}

std::string strip(std::string_view text, std::string_view chars) {
  return strip_chars(text, chars, true, true);
}
std::string lstrip(std::string_view text, std::string_view chars) {
  return strip_chars(text, chars, true, false);
}
std::string rstrip(std::string_view text, std::string_view chars) {
  return strip_chars(text, chars, false, true);
}

std::string lower(std::string_view text) {
  return change_case(text, false);
}
std::string upper(std::string_view text) {
  return change_case(text, true);
}

const char* type_name(const pyjson::Json& value) {
  if (value.is_null()) return "NoneType";
  if (value.is_boolean()) return "bool";
  if (value.is_number_integer()) return "int";
  if (value.is_number()) return "float";
  if (value.is_string()) return "str";
  if (value.is_array()) return "list";
  return "dict";
}

bool truthy(const pyjson::Json& value) {
  using V = pyjson::Json::value_t;
  switch (value.type()) {
    case V::boolean:
      return value.get<bool>();
    case V::number_integer:
      return value.get<int64_t>() != 0;
    case V::number_unsigned:
      return value.get<uint64_t>() != 0;
    case V::number_float:
      return value.get<double>() != 0.0;  // NaN is true, as in Python
    case V::string:
      return !value.get_ref<const std::string&>().empty();
    case V::binary:
      return !value.get_binary().empty();
    case V::array:
    case V::object:
      return !value.empty();
    case V::null:
    case V::discarded:
      break;
  }
  return false;
}

std::string str(const pyjson::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return repr(value);
}

std::string repr(const pyjson::Json& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::string repr_str(std::string_view text) {
  auto cps = decode(text);
  bool single = false;
  bool dbl = false;
  for (const auto& cp : cps) {
    single = single || cp.c == '\'';
    dbl = dbl || cp.c == '"';
  }
  const char32_t quote = single && !dbl ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += static_cast<char>(quote);
  for (const auto& cp : cps) {
    const char32_t c = cp.c;
    if (c == quote || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < ' ' || c == 0x7F) {
      append_hex(out, "\\x", c, 2);
    } else if (c < 0x7F) {
      out += static_cast<char>(c);
    } else if (is_printable(c)) {
      if (c == 0xFFFD) {
        out += kReplacement;  // also stands for bytes that were not UTF-8
      } else {
        out.append(text.substr(cp.begin, cp.end - cp.begin));
      }
    } else if (c <= 0xFF) {
      append_hex(out, "\\x", c, 2);
    } else if (c <= 0xFFFF) {
      append_hex(out, "\\u", c, 4);
    } else {
      append_hex(out, "\\U", c, 8);
    }
  }
  out += static_cast<char>(quote);
  return out;
}

std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::vector<std::string_view> split_lines_keepends(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.push_back(text.substr(start, i + 1 - start));
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string_view> splitlines(std::string_view text) {
  // Length of the line end at i (0 when none).
  auto line_end = [&](size_t i) -> size_t {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) return 1;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
      return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      unsigned char d = static_cast<unsigned char>(text[i + 2]);
      if (d == 0xA8 || d == 0xA9) return 3;
    }
    return 0;
  };
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t end = line_end(i);
    if (end == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += end;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string_view> split_ascii_whitespace(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
  };
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::vector<std::string> split_stripped(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    std::string item = strip(text.substr(start, end - start));
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

std::string repr_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += repr_str(items[i]);
  }
  return out + "]";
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
