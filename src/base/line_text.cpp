#include "base/line_text.hpp"

#include <cstdint>
#include <cstdio>

namespace tarvo::line_text {
namespace {

std::string named(uint32_t code) {
  switch (code) {
    case 0x00:
      return "a NUL";
    case 0x09:
      return "a tab";
    case 0x0A:
      return "a line feed";
    case 0x0D:
      return "a carriage return";
    case 0x2028:
      return "a line separator (U+2028)";
    case 0x2029:
      return "a paragraph separator (U+2029)";
    default: {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(code));
      return std::string("the control character ") + hex;
    }
  }
}

bool ends_or_rewrites(uint32_t code) {
  return code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0) || code == 0x2028 ||
         code == 0x2029;
}

// Walks the text by code point (a byte that does not start a whole UTF-8 sequence is one code
// point of its own, 0xFFFD, which no rule here takes for a control) and gives the first for which
// `refused` holds.
template <class Refused>
std::optional<std::string> first(std::string_view text, Refused refused) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    uint32_t code = 0xFFFD;
    size_t width = 1;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0 || (lead & 0xF0) == 0xE0 || (lead & 0xF8) == 0xF0) {
      const size_t need = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
      if (i + need <= text.size()) {
        uint32_t value = lead & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
        bool whole = true;
        for (size_t k = 1; k < need; ++k) {
          const auto next = static_cast<unsigned char>(text[i + k]);
          if ((next & 0xC0) != 0x80) {
            whole = false;
            break;
          }
          value = (value << 6) | (next & 0x3F);
        }
        if (whole) {
          code = value;
          width = need;
        }
      }
    }
    if (refused(code)) return named(code);
    i += width;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> line_breaker(std::string_view text) {
  return first(text, ends_or_rewrites);
}

std::optional<std::string> stray_control(std::string_view text) {
  return first(text, [](uint32_t code) {
    return ends_or_rewrites(code) && code != 0x09 && code != 0x0A && code != 0x0D;
  });
}

}  // namespace tarvo::line_text
