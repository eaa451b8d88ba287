/*
 * Turns a column's stored text into a typed Value, the column type choosing the parser. Absent
 * text becomes NULL before any parsing. Text that no parser of its kind accepts throws
 * UnreadableValue, which holds the expected kind and the text but no row or column.
 */
#include "db/value.hpp"

#include "base/pytext.hpp"
#include "db/unreadable.hpp"

namespace tarvo::db::detail {
namespace {

// The value of an integer in the form the engines give ("-" and at most 18 ASCII digits, so it
// cannot overflow); nothing for any other text, which the general reader takes.
std::optional<int64_t> plain_decimal(std::string_view s) {
  size_t start = !s.empty() && s[0] == '-' ? 1 : 0;
  // Empty text and a lone "-" must stop here, or the loop would run zero times and give 0.
  if (s.size() == start || s.size() - start > 18) return std::nullopt;
  int64_t value = 0;
  for (size_t i = start; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return start ? -value : value;
}

std::optional<bool> parse_bool(std::string_view s) {
  if (s == "1" || s == "true" || s == "t" || s == "True") return true;
  if (s == "0" || s == "false" || s == "f" || s == "False") return false;
  // Any other integer counts by being nonzero, so "2" reads as true.
  if (auto i = pytext::to_int(s)) return *i != 0;
  return std::nullopt;
}

}  // namespace

Value read_member_value(const std::optional<std::string>& text, ColumnType type) {
  if (!text) return std::monostate{};
  return read_text_value(*text, type);
}

Value read_text_value(std::string_view s, ColumnType type) {
  switch (type) {
    case ColumnType::integer:
    case ColumnType::big_integer: {
      if (auto i = plain_decimal(s)) return *i;
      if (auto i = pytext::to_int(s)) return *i;
      // Tried last because a double cannot hold every 64-bit integer exactly; the cast drops the
      // fraction, so 3.7 gives 3 and -3.7 gives -3.
      if (auto d = pytext::to_float(s)) return static_cast<int64_t>(*d);
      throw UnreadableValue("an integer", s);
    }
    case ColumnType::boolean: {
      if (auto b = parse_bool(s)) return *b;
      throw UnreadableValue("a boolean", s);
    }
    case ColumnType::floating:
    case ColumnType::numeric: {
      if (auto d = pytext::to_float(s)) return *d;
      throw UnreadableValue("a number", s);
    }
    case ColumnType::date: {
      // Parsed as a date-time, of which only the date is kept.
      if (auto dt = timeutil::parse_db_text(s)) return dt->date();
      throw UnreadableValue("a date", s);
    }
    case ColumnType::datetime:
    case ColumnType::datetime_tz: {
      if (auto dt = timeutil::parse_db_text(s)) return *dt;
      throw UnreadableValue("a date-time", s);
    }
    case ColumnType::string:
    case ColumnType::text:
    case ColumnType::json:
      // JSON is passed on unparsed, so malformed JSON raises no error here.
      return std::string(s);
  }
  return std::string(s);
}

}  // namespace tarvo::db::detail
