/*
 * Writes lists of strings or integers as the text of a PostgreSQL array; an empty list gives {}.
 */
#include "db/pg_array.hpp"

namespace tarvo::db {

std::string pg_text_array(const std::vector<std::string>& items) {
  // Two braces, then two quotes and a comma per item; the sixteenth added below leaves room for
  // some escapes.
  size_t size = 2;
  for (const std::string& item : items) size += item.size() + 3;
  std::string out;
  out.reserve(size + size / 16);
  out += '{';
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::string pg_int_array(const std::vector<int64_t>& items) {
  std::string out = "{";
  for (int64_t item : items) {
    if (out.size() > 1) out += ',';
    out += std::to_string(item);
  }
  out += '}';
  return out;
}

}  // namespace tarvo::db
