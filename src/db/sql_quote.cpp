/*
 * Wraps a text in a quote character and doubles each one inside: a"b becomes "a""b".
 */
#include "db/sql_quote.hpp"

namespace tarvo::db {

std::string sql_quoted(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    out += c;
    if (c == quote) out += quote;
  }
  return out + quote;
}

}  // namespace tarvo::db
