// How log lines write names and texts from outside, and the guard that keeps one record on its
// own line.
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

#include "base/log.hpp"
#include "base/pytext_utf8.hpp"

namespace tarvo::log {
namespace {

using pytext::detail::CodePoint;
using pytext::detail::decode;
using pytext::detail::kReplacement;

// Whether a character stands in a shown name as it is. Letters of every script, marks, signs,
// emoji and the ASCII space do; controls, line and paragraph separators, other spaces, format
// characters (the bidirectional overrides among them), private-use and unassigned code points
// do not. The zero-width non-joiner and joiner stay: Persian words and emoji sequences need them.
bool stays_plain(char32_t c) {
  return c == 0x200C || c == 0x200D || pytext::detail::is_printable(c);
}

// A sequence that is not UTF-8 decodes to U+FFFD without being its three bytes.
bool ill_formed(const CodePoint& cp, std::string_view text) {
  return cp.c == 0xFFFD && text.substr(cp.begin, cp.end - cp.begin) != kReplacement;
}

void put_escape(std::string& out, char32_t c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (c < 0x80) {
    pytext::detail::append_hex(out, "\\x", c, 2);
  } else if (c <= 0xFFFF) {
    pytext::detail::append_hex(out, "\\u", c, 4);
  } else {
    pytext::detail::append_hex(out, "\\U", c, 8);
  }
}

// Whether a character would end or rewrite a line: the C0 controls but the tab, DEL, the C1
// controls (U+0085 and the 8-bit CSI U+009B among them), U+2028 and U+2029.
bool breaks_lines(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Whether one_line() changes the text: a character that would break a line, or a byte that is not
// UTF-8. Read in place, as nearly every record has neither.
bool needs_escapes(std::string_view text) {
  const int64_t n = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < n) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t') || b == 0x7F) return true;
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(text.data(), i, n, c);
    if (c < 0 || breaks_lines(static_cast<char32_t>(c))) return true;
  }
  return false;
}

}  // namespace

std::string shown(std::string_view text) {
  auto cps = decode(text);
  bool single = false;
  bool dbl = false;
  bool needed = false;
  for (const CodePoint& cp : cps) {
    single = single || cp.c == '\'';
    dbl = dbl || cp.c == '"';
    if (cp.c == '\'' || cp.c == '"' || cp.c == '\\' || !stays_plain(cp.c) || ill_formed(cp, text))
      needed = true;
  }
  if (!needed) return std::string(text);
  const char32_t quote = single && !dbl ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 8);
  out += static_cast<char>(quote);
  for (const CodePoint& cp : cps) {
    if (ill_formed(cp, text)) {
      for (size_t i = cp.begin; i < cp.end; ++i)
        pytext::detail::append_hex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
    } else if (cp.c == quote || cp.c == '\\') {
      out += '\\';
      out += static_cast<char>(cp.c);
    } else if (stays_plain(cp.c)) {
      out.append(text.substr(cp.begin, cp.end - cp.begin));
    } else {
      put_escape(out, cp.c);
    }
  }
  out += static_cast<char>(quote);
  return out;
}

std::string one_line(std::string_view text) {
  // The line end of a text that ends its own last line (a command's output) is the record's.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!needs_escapes(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (const CodePoint& cp : decode(text)) {
    if (ill_formed(cp, text)) {
      for (size_t i = cp.begin; i < cp.end; ++i)
        pytext::detail::append_hex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
    } else if (breaks_lines(cp.c)) {
      put_escape(out, cp.c);
    } else {
      out.append(text.substr(cp.begin, cp.end - cp.begin));
    }
  }
  return out;
}

}  // namespace tarvo::log
