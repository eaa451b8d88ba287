// UTF-8 read into characters as Python decodes it: their classes (str.isspace(), str.isdigit()),
// ill-formed bytes replaced or dropped, and a text cut after n characters.
#include "base/pytext.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/pytext_utf8.hpp"

namespace tarvo::pytext {
namespace detail {

// Turns UTF-8 bytes into CodePoint records, each with a character and the half-open byte range it
// came from, so callers judge by character and can still copy the original bytes. decode() lets
// ICU's U8_NEXT_OR_FFFD advance the index and yield U+FFFD for an ill-formed sequence; each range
// starts where the last one ended, so no byte is skipped. isdigit(), isdecimal() and the two
// decode conversions run on these records, while length() and head() walk the bytes and build no
// vector.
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

}  // namespace detail

using detail::decode;
using detail::is_ascii;
using detail::is_ascii_digit;
using detail::kReplacement;

bool is_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  if (c > 0x10FFFF) return false;
  auto cp = static_cast<UChar32>(c);
  // Direction and category are both needed: U+0085 is a control character found by its direction,
  // U+00A0 has a common-separator direction and is found by its category.
  auto dir = u_charDirection(cp);
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR ||
         u_charType(cp) == U_SPACE_SEPARATOR;
}

bool isdigit(std::string_view text) {
  if (text.empty()) return false;
  for (const auto& cp : decode(text)) {
    // "½" has type Numeric and fails here. So does U+FFFD, which means ill-formed bytes make the
    // whole text a non-digit.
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
    // A replacement may be longer than what it replaces: a lone 0xFF becomes three bytes, so the
    // result can outgrow the reserved size.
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
    // A U+FFFD really present in the text decodes to the same value as a bad sequence; comparing
    // the source bytes keeps the real one.
    if (cp.c != 0xFFFD || bytes == kReplacement) out += bytes;
  }
  return out;
}

size_t length(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;  // every byte but a continuation
  return n;
}

bool is_utf8(std::string_view text) {
  // decode_ignore() can drop bytes but not add or change them, so an equal size means nothing was
  // ill-formed.
  return decode_ignore(text).size() == text.size();
}

std::string head(std::string_view text, size_t n) {
  int64_t i = 0;
  const auto size = static_cast<int64_t>(text.size());
  // i rests on a character boundary after each step: "né!" with n = 2 stops at byte 3. An n past
  // the end gives the whole text.
  for (size_t count = 0; count < n && i < size; ++count) {
    UChar32 c;
    U8_NEXT_OR_FFFD(text.data(), i, size, c);
  }
  return std::string(text.substr(0, static_cast<size_t>(i)));
}

}  // namespace tarvo::pytext
