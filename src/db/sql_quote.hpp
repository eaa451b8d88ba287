#pragma once
// Quoting of one SQL token whatever it holds: the text between two `quote` characters, each
// `quote` inside it doubled (a '...' literal, or a "..." identifier).
#include <string>
#include <string_view>

namespace tarvo::db {

inline std::string doubled_quotes(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    out += c;
    if (c == quote) out += quote;
  }
  return out + quote;
}

}  // namespace tarvo::db
