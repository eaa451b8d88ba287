#pragma once
// What the text conversions of pytext share: UTF-8 read into code points as
// bytes.decode("utf-8", "replace") reads it, and the ASCII tests they start with.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::pytext::detail {

// One decoded character and the bytes it came from.
struct CodePoint {
  char32_t c;
  size_t begin;
  size_t end;
};

// The characters of a text; each ill-formed sequence is one U+FFFD.
std::vector<CodePoint> decode(std::string_view text);

// Whether Python's str.isprintable() holds for the character (the space is the one printable
// space).
bool is_printable(char32_t c);
// `prefix` and `value` in `width` lower-case hex digits.
void append_hex(std::string& out, const char* prefix, uint32_t value, int width);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

inline bool is_ascii(std::string_view text) {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

inline bool is_ascii_digit(char ch) {
  return ch >= '0' && ch <= '9';
}

}  // namespace tarvo::pytext::detail
