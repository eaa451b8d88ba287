// str.strip() and its kin, str.lower() and str.upper().
#include <string>
#include <string_view>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/pytext.hpp"
#include "base/pytext_utf8.hpp"

namespace tarvo::pytext {
namespace {

using detail::decode;
using detail::is_ascii;

// Strips by decoding the text once, moving two indexes inward over its code points and copying the
// byte range left between them, so kept bytes stay as they were even when ill-formed. The public
// strip functions all end here, passing is_space or, through strip_chars(), a match against a set;
// the two flags choose the sides. Changing case is separate: change_case() shifts ASCII letters in
// place and sends other text through ICU's UTF-16 string and back.
template <typename Keep>
std::string strip_where(std::string_view text, bool left, bool right, Keep stripped) {
  auto cps = decode(text);
  size_t first = 0;
  size_t last = cps.size();
  if (left)
    while (first < last && stripped(cps[first].c)) ++first;
  if (right)
    while (last > first && stripped(cps[last - 1].c)) --last;
  // Covers an empty text and one stripped whole; without it the next line would index outside cps.
  if (first == last) return {};
  return std::string(text.substr(cps[first].begin, cps[last - 1].end - cps[first].begin));
}

std::string strip_chars(std::string_view text, std::string_view chars, bool left, bool right) {
  std::vector<char32_t> set;
  // Compared as code points, so a multi-byte character in chars is matched whole and not byte by
  // byte. An empty chars strips nothing.
  for (const auto& cp : decode(chars)) set.push_back(cp.c);
  return strip_where(text, left, right, [&](char32_t c) {
    for (char32_t s : set)
      if (s == c) return true;
    return false;
  });
}

std::string change_case(std::string_view text, bool to_upper) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& ch : out) {
      // Plain range tests keep the result independent of the C locale.
      if (to_upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      if (!to_upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (to_upper) {
    // The root locale is named because ICU would otherwise use the process default; under a
    // Turkish one "i" would not become "I".
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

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

}  // namespace tarvo::pytext
